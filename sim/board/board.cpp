#include "board/board.h"

#include "mcu.h"
#include "board/firmware_image.h"
#include "board/watchdog.h"

extern "C" __attribute__((weak)) int firmware_main();

namespace sim {

namespace {
// The red LED (LED2 on PC6), lit by a low level.
constexpr int kRedLedPin = 6;
}  // namespace

Board::Board(const Scenario& scenario) : scenario_(scenario) {
  firmware_image::reset();
  mcu_ = std::make_unique<Mcu>();
  const auto& m = scenario_.section("mcu");
  mcu_->rcc.hse_crystal_fitted = get_or<bool>(m, "hse_crystal", true);
  mcu_->rcc.lse_crystal_fitted = get_or<bool>(m, "lse_crystal", true);
  mcu_->gpioc.watch(1u << kRedLedPin, [this](int, bool level) {
    if (!level && mcu_->gpioc.mode(kRedLedPin) == 1) ++red_led_on_count_;
  });
  wire_devices();
}

Board::~Board() {
  devices_.clear();
  mcu_.reset();
}

void Board::power_on() {
  if (!firmware_main) throw std::logic_error("no firmware program linked");
  mcu_->start([] { firmware_main(); });
}

RunResult Board::run_until(Nanos t) {
  Watchdog guard(*mcu_);
  return mcu_->run_until(t);
}

RunResult Board::call(std::function<void()> fn, Nanos limit) {
  mcu_->start(std::move(fn));
  return run_until(now() + limit);
}

}  // namespace sim
