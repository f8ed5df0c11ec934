#include "board/logic_trace.h"

#include <cmath>

#include "board/board.h"

namespace sim {

namespace {

struct PinSignal {
  const char* name;
  GpioPort Mcu::*port;
  int pin;
};

// Pin-level lines, named by function and pin.
constexpr PinSignal kPins[] = {
    {"onewire_PC0", &Mcu::gpioc, 0},  {"sd_cs_PB12", &Mcu::gpiob, 12}, {"lcd_rs_PD2", &Mcu::gpiod, 2},
    {"lcd_e_PC12", &Mcu::gpioc, 12},  {"lcd_d4_PB0", &Mcu::gpiob, 0},  {"lcd_d5_PB1", &Mcu::gpiob, 1},
    {"lcd_d6_PB2", &Mcu::gpiob, 2},   {"lcd_d7_PB3", &Mcu::gpiob, 3},
};

// One UART frame, 8N1, beginning at `start`.
void uart_frame(VcdWriter& w, int id, Nanos start, double baud, uint8_t byte) {
  double bit = 1e9 / baud;
  auto at = [&](int k) { return start + static_cast<Nanos>(std::llround(k * bit)); };
  w.change(id, at(0), false);
  for (int i = 0; i < 8; ++i) w.change(id, at(1 + i), (byte >> i) & 1u);
  w.change(id, at(9), true);
}

// One SPI byte in mode 0: data set up while the clock is low, the clock
// rising in the middle of each bit.
void spi_byte(VcdWriter& w, int sck, int mosi, int miso, Nanos start, Nanos byte_time, uint8_t out, uint8_t in) {
  double bit = static_cast<double>(byte_time) / 8.0;
  auto at = [&](double k) { return start + static_cast<Nanos>(std::llround(k * bit)); };
  for (int i = 0; i < 8; ++i) {
    w.change(mosi, at(i), (out >> (7 - i)) & 1u);
    w.change(miso, at(i), (in >> (7 - i)) & 1u);
    w.change(sck, at(i + 0.5), true);
    w.change(sck, at(i + 1), false);
  }
}

}  // namespace

LogicTrace::LogicTrace(Board& board, const std::string& path) {
  Mcu& m = board.mcu();
  Scheduler& sched = m.sched;
  writer_ = std::make_shared<VcdWriter>(path, [&sched] { return sched.now(); });
  std::shared_ptr<VcdWriter> w = writer_;

  for (const PinSignal& p : kPins) {
    GpioPort& port = m.*(p.port);
    int id = w->signal(p.name, port.level(p.pin));
    port.watch(static_cast<uint16_t>(1u << p.pin), [w, id, &sched](int, bool level) { w->change(id, sched.now(), level); });
  }

  struct Uart {
    Usart& usart;
    const char* tx;
    const char* rx;
  };
  for (const Uart& u : {Uart{m.usart1, "modem_tx_PA9", "modem_rx_PA10"}, Uart{m.usart2, "wifi_tx_PA2", "wifi_rx_PA3"}}) {
    int tx = w->signal(u.tx, true), rx = w->signal(u.rx, true);
    u.usart.on_tx_frame = [w, tx, &sched](uint8_t byte, double baud) {
      if (baud > 0) uart_frame(*w, tx, sched.now(), baud, byte);
    };
    // Reported when the stop bit is done: the frame began ten bits earlier.
    u.usart.on_rx_frame = [w, rx, &sched](uint8_t byte, double baud) {
      if (baud <= 0) return;
      Nanos length = static_cast<Nanos>(std::llround(10e9 / baud));
      uart_frame(*w, rx, sched.now() > length ? sched.now() - length : 0, baud, byte);
    };
  }

  int sck = w->signal("sd_sck_PB13", false), mosi = w->signal("sd_mosi_PC3", true),
      miso = w->signal("sd_miso_PC2", true);
  m.spi2.on_frame = [w, sck, mosi, miso](uint8_t out, uint8_t in, Nanos start, Nanos length) {
    spi_byte(*w, sck, mosi, miso, start, length, out, in);
  };
}

LogicTrace::~LogicTrace() { writer_->finish(); }

}  // namespace sim
