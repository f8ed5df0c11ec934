#include "image/gdb_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "board/board.h"
#include "image/chip_core.h"

namespace sim {

namespace {

// The Cortex-M register set as GDB's ARM M-profile feature names it; xPSR
// is register 25 there. With it, GDB knows exception frames and unwinds
// through them.
constexpr const char* kTargetXml =
    "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
    "<target><architecture>arm</architecture><feature name=\"org.gnu.gdb.arm.m-profile\">"
    "<reg name=\"r0\" bitsize=\"32\"/><reg name=\"r1\" bitsize=\"32\"/><reg name=\"r2\" bitsize=\"32\"/>"
    "<reg name=\"r3\" bitsize=\"32\"/><reg name=\"r4\" bitsize=\"32\"/><reg name=\"r5\" bitsize=\"32\"/>"
    "<reg name=\"r6\" bitsize=\"32\"/><reg name=\"r7\" bitsize=\"32\"/><reg name=\"r8\" bitsize=\"32\"/>"
    "<reg name=\"r9\" bitsize=\"32\"/><reg name=\"r10\" bitsize=\"32\"/><reg name=\"r11\" bitsize=\"32\"/>"
    "<reg name=\"r12\" bitsize=\"32\"/><reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>"
    "<reg name=\"lr\" bitsize=\"32\"/><reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>"
    "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/></feature></target>";
constexpr int kXpsrRegnum = 25;

std::string hex32(uint32_t v) {  // target byte order: little-endian
  char t[9];
  std::snprintf(t, sizeof t, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return t;
}

uint32_t parse_le32(const std::string& s) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && 2 * i + 2 <= static_cast<int>(s.size()); ++i)
    v |= static_cast<uint32_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16)) << (8 * i);
  return v;
}

std::string to_hex(const std::string& text) {
  std::string out;
  char t[3];
  for (unsigned char ch : text) {
    std::snprintf(t, sizeof t, "%02x", ch);
    out += t;
  }
  return out;
}

std::string from_hex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoul(h.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

GdbStub::GdbStub(Board& board, uint16_t port) : board_(board), chip_(*board.chip()) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw ImageError("gdb: no socket");
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0) {
    ::close(listener_);
    throw ImageError("gdb: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  }
  std::fprintf(stderr, "board-sim: waiting for the debugger on 127.0.0.1:%u\n", port);
  fd_ = ::accept(listener_, nullptr, nullptr);
  if (fd_ < 0) throw ImageError("gdb: accept failed");
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  chip_.enable_debugging();
}

GdbStub::~GdbStub() {
  if (fd_ >= 0) ::close(fd_);
  if (listener_ >= 0) ::close(listener_);
}

bool GdbStub::halted() const { return halted_ || chip_.debug_stop() != ChipCore::DebugStop::None; }

bool GdbStub::serve() {
  if (fd_ < 0) return false;
  std::string packet;
  if (!halted()) {
    // Running: only a Ctrl-C can come.
    while (receive(packet, false))
      if (packet == "\x03") {
        halted_ = true;
        signal_ = 2;
        if (!send(stop_reply())) return false;
      }
    if (!halted()) return true;
  }
  if (chip_.debug_stop() != ChipCore::DebugStop::None && !halted_) {
    halted_ = true;
    signal_ = 5;
    if (!send(stop_reply())) return false;
  }
  while (halted_) {
    if (!receive(packet, true)) return false;
    if (packet == "\x03") continue;
    bool resume = false;
    std::string reply;
    try {
      reply = handle(packet, resume);
    } catch (const std::logic_error&) {  // a number that does not parse, a field missing
      reply = "E01";
    }
    if (packet == "k") return false;
    if (resume) {
      halted_ = false;
      chip_.clear_debug_stop();
      return true;
    }
    if (!send(reply)) return false;
    if (packet == "D") return false;
  }
  return true;
}

void GdbStub::finish(int code) {
  if (fd_ < 0) return;
  char t[8];
  std::snprintf(t, sizeof t, "W%02x", code & 0xFF);
  send(t);
}

std::string GdbStub::stop_reply() const {
  char t[64];
  if (chip_.debug_stop() == ChipCore::DebugStop::Watchpoint) {
    std::snprintf(t, sizeof t, "T05watch:%x;", chip_.watch_hit());
    return t;
  }
  std::snprintf(t, sizeof t, "T%02x", signal_);
  return t;
}

std::string GdbStub::monitor(const std::string& command) {
  if (command == "time") {
    char t[64];
    std::snprintf(t, sizeof t, "virtual time %.9f s\n", board_.now() / 1e9);
    return t;
  }
  if (command == "reset") {
    chip_.reset();
    return "processor reset: RAM painted, SP and PC from the vector table (the device models go on as they are)\n";
  }
  return "monitor commands: time, reset\n";
}

std::string GdbStub::handle(const std::string& p, bool& resume) {
  if (p.empty()) return "";
  switch (p[0]) {
    case '?':
      return stop_reply();
    case 'g': {
      std::string out;
      for (int n = 0; n < 16; ++n) out += hex32(chip_.debug_reg(n));
      return out;
    }
    case 'p': {
      int n = static_cast<int>(std::stoul(p.substr(1), nullptr, 16));
      if (n < 16) return hex32(chip_.debug_reg(n));
      if (n == kXpsrRegnum) return hex32(chip_.debug_reg(16));
      return "E01";
    }
    case 'P': {
      size_t eq = p.find('=');
      int n = static_cast<int>(std::stoul(p.substr(1, eq - 1), nullptr, 16));
      uint32_t v = parse_le32(p.substr(eq + 1));
      if (n < 16) chip_.set_debug_reg(n, v);
      else if (n == kXpsrRegnum) chip_.set_debug_reg(16, v);
      else return "E01";
      return "OK";
    }
    case 'G':
      for (int n = 0; n < 16 && 1 + 8 * n + 8 <= static_cast<int>(p.size()); ++n)
        chip_.set_debug_reg(n, parse_le32(p.substr(1 + 8 * n, 8)));
      return "OK";
    case 'm': {
      size_t comma = p.find(',');
      uint32_t addr = static_cast<uint32_t>(std::stoul(p.substr(1, comma - 1), nullptr, 16));
      uint32_t len = static_cast<uint32_t>(std::stoul(p.substr(comma + 1), nullptr, 16));
      if (len > 4096) len = 4096;
      std::vector<uint8_t> b(len);
      if (!chip_.read_memory(addr, b.data(), len)) return "E01";
      return to_hex(std::string(b.begin(), b.end()));
    }
    case 'M': {
      size_t comma = p.find(','), colon = p.find(':');
      uint32_t addr = static_cast<uint32_t>(std::stoul(p.substr(1, comma - 1), nullptr, 16));
      std::string bytes = from_hex(p.substr(colon + 1));
      return chip_.write_memory(addr, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) ? "OK" : "E01";
    }
    case 'c':
      resume = true;
      return "";
    case 's':
      chip_.request_step();
      resume = true;
      return "";
    case 'Z':
    case 'z': {
      bool on = p[0] == 'Z';
      int type = p[1] - '0';
      size_t c1 = p.find(','), c2 = p.find(',', c1 + 1);
      uint32_t addr = static_cast<uint32_t>(std::stoul(p.substr(c1 + 1, c2 - c1 - 1), nullptr, 16));
      uint32_t kind = static_cast<uint32_t>(std::stoul(p.substr(c2 + 1), nullptr, 16));
      if (type == 0 || type == 1) chip_.set_breakpoint(addr, on);
      else if (type >= 2 && type <= 4) chip_.set_watchpoint(addr, kind ? kind : 1, type != 2, type != 3, on);
      else return "";
      return "OK";
    }
    case 'H':
      return "OK";
    case 'T':
      return "OK";
    case 'k':
    case 'D':
      return "OK";
    case 'v':
      if (p.rfind("vCont?", 0) == 0) return "vCont;c;s";
      if (p.rfind("vCont;c", 0) == 0) {
        resume = true;
        return "";
      }
      if (p.rfind("vCont;s", 0) == 0) {
        chip_.request_step();
        resume = true;
        return "";
      }
      return "";
    case 'q':
      if (p.rfind("qSupported", 0) == 0) return "PacketSize=4000;qXfer:features:read+";
      if (p == "qAttached") return "1";
      if (p == "qC") return "QC1";
      if (p == "qfThreadInfo") return "m1";
      if (p == "qsThreadInfo") return "l";
      if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
        std::string range = p.substr(std::strlen("qXfer:features:read:target.xml:"));
        size_t comma = range.find(',');
        size_t off = std::stoul(range.substr(0, comma), nullptr, 16);
        size_t len = std::stoul(range.substr(comma + 1), nullptr, 16);
        std::string xml = kTargetXml;
        if (off >= xml.size()) return "l";
        std::string part = xml.substr(off, len);
        return (off + part.size() >= xml.size() ? "l" : "m") + part;
      }
      if (p.rfind("qRcmd,", 0) == 0) {
        std::string text = monitor(from_hex(p.substr(6)));
        send("O" + to_hex(text));
        return "OK";
      }
      return "";
    default:
      return "";
  }
}

bool GdbStub::send(const std::string& payload) {
  unsigned sum = 0;
  std::string escaped;
  for (char ch : payload) {
    if (ch == '$' || ch == '#' || ch == '}' || ch == '*') {
      escaped += '}';
      ch = static_cast<char>(ch ^ 0x20);
    }
    escaped += ch;
  }
  for (unsigned char ch : escaped) sum += ch;
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  std::string frame = "$" + escaped + tail;
  for (size_t done = 0; done < frame.size();) {
    ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;  // acknowledgements ('+') are read and dropped with the next packets
}

// One packet ("\x03" for a Ctrl-C), its acknowledgement sent. Without
// `block`, false when nothing whole has come yet.
bool GdbStub::receive(std::string& packet, bool block) {
  for (;;) {
    while (!inbox_.empty() && (inbox_[0] == '+' || inbox_[0] == '-')) inbox_.erase(0, 1);
    if (!inbox_.empty() && inbox_[0] == '\x03') {
      inbox_.erase(0, 1);
      packet = "\x03";
      return true;
    }
    size_t start = inbox_.find('$');
    size_t hash = start == std::string::npos ? std::string::npos : inbox_.find('#', start);
    if (hash != std::string::npos && hash + 2 < inbox_.size()) {
      packet = inbox_.substr(start + 1, hash - start - 1);
      inbox_.erase(0, hash + 3);
      ::send(fd_, "+", 1, MSG_NOSIGNAL);
      return true;
    }
    if (fd_ < 0) return false;
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, block ? -1 : 0) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    inbox_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace sim
