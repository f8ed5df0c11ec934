// A logic trace of the board's wires into a VCD file: the 1-Wire line, the
// SD card's SPI lines and chip select, both UARTs' lines and the LCD's bus.
// Pin-level lines are taken from the GPIO model as they move; the serial
// lines and the SPI bus, which the models carry as bytes, are drawn as the
// waveforms their bytes make on the wire (UART: start bit, 8 data bits least
// significant first, stop bit at the line's rate; SPI mode 0, most
// significant bit first, at the configured clock).
#pragma once

#include <memory>
#include <string>

#include "board/vcd_writer.h"

namespace sim {

class Board;

class LogicTrace {
 public:
  // Throws std::runtime_error when the file cannot be written.
  LogicTrace(Board& board, const std::string& path);
  ~LogicTrace();
  LogicTrace(const LogicTrace&) = delete;
  LogicTrace& operator=(const LogicTrace&) = delete;

  // Writes the file; returns an error text, or empty on success.
  std::string finish() { return writer_->finish(); }

 private:
  // Shared with the observers the models keep.
  std::shared_ptr<VcdWriter> writer_;
};

}  // namespace sim
