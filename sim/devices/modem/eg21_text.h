// What the EG21 model's parts share: the result texts, the parameter
// parsing of a command line and the reading of the network time setting.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler.h"
#include "devices/common/civil_time.h"
#include "scenario/scenario.h"

namespace sim::eg21 {

constexpr Nanos kPowerDownTime = 2 * kSec;

inline const std::string kOk = "\r\nOK\r\n";
inline const std::string kError = "\r\nERROR\r\n";
inline std::string cme(int code) { return "\r\n+CME ERROR: " + std::to_string(code) + "\r\n"; }
inline std::string info(const std::string& line) { return "\r\n" + line + "\r\n"; }

inline bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

inline std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Parameters after '=': split at commas outside quotes, quotes removed.
inline std::vector<std::string> split_args(const std::string& text) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

inline std::optional<int> to_int(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i])) || v > 100000000) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

// The scenario's network time as seconds since 1970.
inline int64_t parse_time(const std::string& text) {
  auto t = seconds_from_text(text);
  if (!t) throw ScenarioError("modem network_time '" + text + "' is not YYYY-MM-DD hh:mm:ss");
  return *t;
}

}  // namespace sim::eg21
