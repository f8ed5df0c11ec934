// The EG21 model's AT line: bytes in, command lines with their echo, the
// publish input after the '>' prompt, and replies out at the line's byte
// time with the scenario's reply faults.
#include <cmath>

#include "devices/modem/eg21_modem.h"
#include "devices/modem/eg21_text.h"

namespace sim {

using namespace eg21;

namespace {

constexpr size_t kMaxLine = 1024;
// 10 bits per byte (start, 8 data, stop).
const Nanos kByteTime = static_cast<Nanos>(std::llround(10.0 * 1e9 / Eg21Modem::kBaud));

}  // namespace

void Eg21Modem::send(const std::string& text, Nanos at) {
  if (cfg_.silent || power_ == Power::Off || text.empty()) return;
  uint64_t e = epoch_;
  Nanos t = std::max({at, now(), line_free_at_});
  for (char c : text) {
    t += kByteTime;
    sched_.at(t, [this, e, c] {
      if (e == epoch_ && power_ != Power::Off) usart_.deliver_from_peer(static_cast<uint8_t>(c), kBaud);
    });
  }
  line_free_at_ = t;
}

void Eg21Modem::on_byte_from_mcu(uint8_t byte, double baud) {
  if (power_ != Power::Ready) return;  // the module's UART is not up
  if (!uart_rates_match(baud, kBaud)) {
    violation(now(), "byte received at " + std::to_string(static_cast<long>(baud)) + " baud, expected 115200");
    return;
  }
  history_.add_byte(byte);
  if (cfg_.silent) return;
  if (data_mode_) {
    // The line feed that ends the announce line comes before the prompt and
    // belongs to the command, not to the payload.
    if (byte == '\n' && data_.empty() && now() < data_from_) return;
    if (now() < data_from_ && !early_payload_) {
      early_payload_ = true;
      violation(now(), "publish payload sent before the '>' prompt");
    }
    data_ += static_cast<char>(byte);
    if (data_.size() == data_expected_) finish_publish();
    return;
  }
  if (byte == '\n' && line_.empty()) return;  // the line feed after a carriage return
  if (byte == '\r') {
    std::string line = std::move(line_);
    line_.clear();
    handle_line(line);
    return;
  }
  if (line_.size() >= kMaxLine) {
    violation(now(), "command line longer than " + std::to_string(kMaxLine) + " bytes");
    line_.clear();
  }
  line_ += static_cast<char>(byte);
}

void Eg21Modem::handle_line(const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && line.front() == '\n') line.erase(line.begin());
  history_.add_line(line);
  if (echo_) send(line + "\r", now());
  if (line.size() < 2 || upper(line.substr(0, 2)) != "AT") return;  // not a command: ignored

  Reply reply;
  bool injected = false;
  for (auto& r : cfg_.errors) {
    if (r.times != 0 && starts_with(line, r.command)) {
      if (r.times > 0) --r.times;
      reply = {info(r.reply), cfg_.latency};
      injected = true;
      fault(now(), "error: " + r.reply + " in reply to " + r.command);  // not the line: it may hold credentials
      break;
    }
  }
  if (!injected) {
    // Spaces outside string constants are ignored in a command line (V.250),
    // so padded numbers such as "    7" read as 7.
    std::string cmd;
    bool quoted = false;
    for (char ch : line.substr(2)) {
      if (ch == '"') quoted = !quoted;
      if (ch != ' ' || quoted) cmd += ch;
    }
    if (!cmd.empty() && cmd.back() == ';') cmd.pop_back();  // one command of a concatenation
    reply = execute(cmd);
  }
  for (auto& r : cfg_.delays) {
    if (r.times == 0 || !starts_with(line, r.command)) continue;
    if (r.times > 0) --r.times;
    reply.latency = r.latency;
    // A prompt held back holds back the start of the input with it.
    if (data_mode_) data_from_ = std::max(now() + r.latency, line_free_at_);
    break;
  }
  respond(line, std::move(reply));
}

void Eg21Modem::respond(const std::string& line, Reply reply) {
  for (const auto& r : cfg_.long_replies) {
    if (!starts_with(line, r.command) || reply.text.size() >= r.bytes) continue;
    // A long information line in front of the final result.
    size_t cut = reply.text.rfind("\r\n", reply.text.size() >= 3 ? reply.text.size() - 3 : 0);
    if (cut == std::string::npos) cut = 0;
    size_t pad = r.bytes - reply.text.size();
    fault(now(), "long_reply: reply to " + r.command + " padded to " + std::to_string(r.bytes) + " bytes");
    std::string filler = "\r\n+QINFO: \"" + std::string(pad > 16 ? pad - 16 : 1, 'x') + "\"\r\n";
    reply.text.insert(cut, filler);
  }
  for (const auto& s : cfg_.splits) {
    if (!starts_with(line, s.command) || reply.text.size() < 2) continue;
    size_t half = reply.text.size() / 2;
    fault(now(), "split: reply to " + s.command + " paused " + std::to_string(s.gap / kMs) + " ms");
    send_after(reply.text.substr(0, half), reply.latency);
    send(reply.text.substr(half), line_free_at_ + s.gap);
    return;
  }
  send_after(reply.text, reply.latency);
}

Eg21Modem::Reply Eg21Modem::execute(const std::string& cmd_in) {
  const Nanos lat = cfg_.latency;
  std::string cmd = cmd_in;
  std::string head = upper(cmd.substr(0, cmd.find_first_of("=?")));
  std::string tail = cmd.size() > head.size() ? cmd.substr(head.size()) : "";
  std::vector<std::string> args = starts_with(tail, "=") && tail != "=?" ? split_args(tail.substr(1)) : std::vector<std::string>{};

  if (head.empty()) return {kOk, lat};
  if (head == "E0" || head == "E1") {
    echo_ = head == "E1";
    return {kOk, lat};
  }
  if (head == "+QMTCFG") return qmtcfg(args);
  if (head == "+QSSLCFG") return qsslcfg(args);
  if (head == "+QMTOPEN") return qmtopen(args);
  if (head == "+QMTCONN") return qmtconn(args);
  if (head == "+QMTDISC") return qmtdisc(args, "+QMTDISC");
  if (head == "+QMTCLOSE") return qmtdisc(args, "+QMTCLOSE");
  if (head == "+QMTPUBEX") return qmtpubex(args);
  return query(head, tail, args);
}

}  // namespace sim
