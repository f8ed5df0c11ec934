#include "board/uart_log.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "usart.h"

namespace sim {

namespace {

// A line longer than this is written in pieces (a payload without line ends).
constexpr std::size_t kMaxLine = 4096;
// Ended lines held back for an older open one; beyond this the open lines are
// cut where they stand.
constexpr std::size_t kMaxHeld = 10000;

struct SecretArgs {
  std::string_view command;
  std::array<int, 2> args;  // indices (from 0) of the parameters to hide; -1 none
};
constexpr std::array<SecretArgs, 4> kSecretArgs{{
    {"AT+CWJAP=", {1, -1}},        // "ssid","password"
    {"AT+CWSAP=", {1, -1}},        // "ssid","password",channel,encryption
    {"AT+MQTTUSERCFG=", {3, 4}},   // link,scheme,"client","user","password",...
    {"AT+QMTCONN=", {2, 3}},       // client,"id","user","password"
}};

std::size_t find_nocase(const std::string& text, std::string_view what, std::size_t from = 0) {
  for (std::size_t i = from; i + what.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < what.size() &&
           std::toupper(static_cast<unsigned char>(text[i + k])) == static_cast<unsigned char>(what[k]))
      ++k;
    if (k == what.size()) return i;
  }
  return std::string::npos;
}

// Replaces the listed parameters of the command starting at `at` with ***.
void hide_args(std::string& line, std::size_t params, const std::array<int, 2>& hide) {
  struct Span {
    std::size_t begin, end;
  };
  std::vector<Span> spans;
  bool quoted = false;
  std::size_t begin = params;
  std::size_t i = params;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (quoted && c == '\\') {
      ++i;  // an escaped quote, comma or backslash inside a string
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      spans.push_back({begin, i});
      begin = i + 1;
    }
  }
  spans.push_back({begin, std::min(i, line.size())});
  for (int k = 1; k >= 0; --k) {  // from the right: earlier offsets stay valid
    int index = hide[static_cast<std::size_t>(k)];
    if (index < 0 || static_cast<std::size_t>(index) >= spans.size()) continue;
    Span s = spans[static_cast<std::size_t>(index)];
    if (s.begin == s.end) continue;
    bool was_quoted = line[s.begin] == '"';
    line.replace(s.begin, s.end - s.begin, was_quoted ? "\"***\"" : "***");
  }
}

std::string redact(std::string line) {
  for (const auto& rule : kSecretArgs) {
    std::size_t at = find_nocase(line, rule.command);
    if (at != std::string::npos) hide_args(line, at + rule.command.size(), rule.args);
  }
  for (std::size_t at = find_nocase(line, "PASSWORD="); at != std::string::npos;
       at = find_nocase(line, "PASSWORD=", at + 1)) {
    std::size_t value = at + 9;
    std::size_t end = value;
    while (end < line.size() && line[end] != '&' && line[end] != ' ' && line[end] != '"') ++end;
    if (end > value) line.replace(value, end - value, "***");
  }
  return line;
}

}  // namespace

std::string UartLog::clean(const std::string& raw) {
  std::string out;
  for (char ch : redact(raw)) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\') out += "\\\\";
    else if (c >= 0x20 && c < 0x7F) out += ch;
    else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

void UartLog::tap(Usart& usart, const Scheduler& sched, std::string label) {
  auto& tx = *directions_.emplace_back(std::make_unique<Direction>(Direction{label + " MCU>", {}, 0}));
  auto& rx = *directions_.emplace_back(std::make_unique<Direction>(Direction{label + " <DEV", {}, 0}));
  usart.on_tx_frame = [this, &tx, &sched, before = std::move(usart.on_tx_frame)](uint8_t byte, double baud) {
    if (before) before(byte, baud);
    take(tx, sched.now(), byte);
  };
  usart.on_rx_frame = [this, &rx, &sched, before = std::move(usart.on_rx_frame)](uint8_t byte, double baud) {
    if (before) before(byte, baud);
    take(rx, sched.now(), byte);
  };
}

void UartLog::take(Direction& d, Nanos t, uint8_t byte) {
  if (byte == '\r' || byte == '\n') {
    end_line(d);
    return;
  }
  if (d.pending.empty()) d.started = t;
  d.pending += static_cast<char>(byte);
  if (d.pending.size() >= kMaxLine) end_line(d);
}

void UartLog::end_line(Direction& d) {
  if (d.pending.empty()) return;
  park(d);
  release(ended_.size() > kMaxHeld);
}

void UartLog::park(Direction& d) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%12.6f] ", static_cast<double>(d.started) / 1e9);
  ended_.emplace(d.started, stamp + d.label + ' ' + clean(d.pending) + '\n');
  d.pending.clear();
}

void UartLog::release(bool all) {
  if (all)
    for (auto& d : directions_)
      if (!d->pending.empty()) park(*d);
  Nanos open = ~Nanos{0};
  for (const auto& d : directions_)
    if (!d->pending.empty()) open = std::min(open, d->started);
  auto it = ended_.begin();
  for (; it != ended_.end() && it->first <= open; ++it) out_ << it->second;
  ended_.erase(ended_.begin(), it);
}

void UartLog::flush() {
  release(true);
  out_.flush();
}

}  // namespace sim
