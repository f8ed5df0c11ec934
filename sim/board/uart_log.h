// A transcript of the board's serial links, as a bench engineer would capture
// it with a tap on each line:
//   [   12.345678] MODEM MCU> AT+CSQ
//   [   12.362000] MODEM <DEV +CSQ: 23,99
// Each direction is cut into lines at CR and LF (empty lines dropped), stamped
// with the virtual time of the line's first byte and written in that order
// (a reply may end before the line it answers). Bytes outside printable ASCII
// show as \xNN (\r, \n never appear, a backslash is doubled).
//
// Secrets never reach the file: the password of AT+CWJAP and AT+CWSAP, the
// user name and password of AT+MQTTUSERCFG and AT+QMTCONN (also in the
// modem's echo of them) and the value of any "password=" form field (the
// set-up page's form as the Wi-Fi module passes it on) show as "***".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "scheduler.h"

namespace sim {

class Usart;

class UartLog {
 public:
  explicit UartLog(std::ostream& out) : out_(out) {}
  ~UartLog() { flush(); }
  UartLog(const UartLog&) = delete;
  UartLog& operator=(const UartLog&) = delete;

  // Taps `usart` (keeping any observer already there) under `label`.
  void tap(Usart& usart, const Scheduler& sched, std::string label);
  // Writes out the lines still open (at the end of a run).
  void flush();

  // One line as it is written to the file: secrets replaced, bytes escaped.
  static std::string clean(const std::string& raw);

 private:
  struct Direction {
    std::string label;  // "MODEM MCU>"
    std::string pending;
    Nanos started = 0;
  };
  void take(Direction& d, Nanos t, uint8_t byte);
  void end_line(Direction& d);
  // The open line of `d`, finished as it stands, among the ended ones.
  void park(Direction& d);
  // Writes the ended lines that no open line started before.
  void release(bool all);

  std::ostream& out_;
  std::vector<std::unique_ptr<Direction>> directions_;
  std::multimap<Nanos, std::string> ended_;
};

}  // namespace sim
