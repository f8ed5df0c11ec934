// A GDB remote-protocol server for the chip image on the emulated core, on
// a loopback TCP port. The board stands still (virtual time too) while the
// debugger has it halted; it halts at reset until the debugger continues.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

class Board;
class ChipCore;

class GdbStub {
 public:
  // Listens on 127.0.0.1:port and waits for the debugger to connect.
  GdbStub(Board& board, uint16_t port);
  ~GdbStub();
  GdbStub(const GdbStub&) = delete;
  GdbStub& operator=(const GdbStub&) = delete;

  // Before each slice of the run: serves the debugger for as long as the
  // board is halted (at reset, after a debug stop or a Ctrl-C). False when
  // the debugger has gone or killed the run.
  bool serve();
  // The run has ended: the debugger is told, with the exit code.
  void finish(int code);

 private:
  bool halted() const;
  std::string handle(const std::string& packet, bool& resume);
  std::string stop_reply() const;
  std::string monitor(const std::string& command);
  bool send(const std::string& payload);
  bool receive(std::string& packet, bool block);

  Board& board_;
  ChipCore& chip_;
  int listener_ = -1;
  int fd_ = -1;
  bool halted_ = true;
  int signal_ = 5;
  std::string inbox_;
};

}  // namespace sim
