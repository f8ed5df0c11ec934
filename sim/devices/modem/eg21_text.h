// What the EG21 model's parts share: the result texts, the parameter
// parsing of a command line and the calendar arithmetic of its clocks.
#pragma once

#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler.h"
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

// "2024-03-15 09:05:07" (or with a 'T') as seconds since 1970.
inline int64_t parse_time(const std::string& text) {
  int y, mo, d, h, mi, s;
  char sep;
  if (std::sscanf(text.c_str(), "%d-%d-%d%c%d:%d:%d", &y, &mo, &d, &sep, &h, &mi, &s) != 7 || mo < 1 || mo > 12 ||
      d < 1 || d > 31 || h > 23 || mi > 59 || s > 59)
    throw ScenarioError("modem network_time '" + text + "' is not YYYY-MM-DD hh:mm:ss");
  using namespace std::chrono;
  auto days = sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}};
  return days.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s;
}

struct Civil {
  int year, month, day, hour, minute, second;
};
inline Civil civil(int64_t t) {
  using namespace std::chrono;
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(secs / 3600),
          static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60)};
}

}  // namespace sim::eg21
