#include "board/board.h"

#include "mcu.h"
#include "board/firmware_heap.h"
#include "board/firmware_image.h"
#include "board/led_pins.h"
#include "board/watchdog.h"
#include "image/chip_core.h"
#include "image/elf_file.h"

extern "C" __attribute__((weak)) int firmware_main();

namespace sim {

Board::Board(const Scenario& scenario) : scenario_(scenario), random_(scenario_.seed()) {
  // The heap remembers the writer's allocator before the reset puts the
  // firmware's own back, and takes its place after.
  heap_ = std::make_unique<FirmwareHeap>();
  firmware_image::reset();
  heap_->install();
  mcu_ = std::make_unique<Mcu>();
  sleep_ = std::make_unique<SleepMeter>(*mcu_, log_);
  energy_ = std::make_unique<BoardEnergy>(*mcu_, scenario_);
  const auto& m = scenario_.section("mcu");
  mcu_->rcc.hse_crystal_fitted = get_or<bool>(m, "hse_crystal", true);
  mcu_->rcc.lse_crystal_fitted = get_or<bool>(m, "lse_crystal", true);
  // The pin set-up after a wake-up lights every LED at once; a cycle lights
  // red just after switching blue off.
  mcu_->gpioc.watch(1u << kRedLedPin, [this](int, bool level) {
    auto& c = mcu_->gpioc;
    bool blue_lit = c.mode(kBlueLedPin) == 1 && !c.level(kBlueLedPin);
    if (!level && c.mode(kRedLedPin) == 1 && !blue_lit) ++red_led_on_count_;
  });
  wire_devices();
}

Board::~Board() {
  watchdog_.reset();
  chip_.reset();
  devices_.clear();
  mcu_.reset();
  energy_.reset();
  sleep_.reset();
  heap_.reset();  // last: the firmware that held its blocks is gone
}

void Board::power_on() {
  if (!firmware_main) throw std::logic_error("no firmware program linked");
  mcu_->start([] { firmware_main(); });
}

void Board::power_on_image(const std::string& elf_path) {
  elf_ = std::make_unique<ElfFile>(ElfFile::load(elf_path));
  chip_ = std::make_unique<ChipCore>(*mcu_, *elf_);
}

RunResult Board::run_until(Nanos t) {
  // An emulated processor always moves virtual time on: it needs no watchdog.
  if (chip_) return chip_->run_until(t);
  if (!watchdog_) watchdog_ = std::make_unique<Watchdog>(*mcu_);
  Watchdog::Armed guard(*watchdog_);
  return mcu_->run_until(t);
}

RunResult Board::call(std::function<void()> fn, Nanos limit) {
  mcu_->start(std::move(fn));
  return run_until(now() + limit);
}

}  // namespace sim
