// What the Wi-Fi module model's parts share: the result texts and the
// parameter parsing of a command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "devices/wifi/esp_at_module.h"

namespace sim::esp_at {

inline const std::string kOk = "\r\nOK\r\n";
inline const std::string kError = "\r\nERROR\r\n";

inline bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

inline std::optional<int> to_int(const std::string& s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

// Parameters after '=': strings in double quotes with '\' escaping the next
// byte; an unescaped '"' or ',' inside a string ends it. None on a malformed
// list, which the module refuses.
using Param = EspAtModule::Param;
inline std::optional<std::vector<Param>> parse_params(const std::string& s) {
  std::vector<Param> out;
  size_t i = 0;
  for (;;) {
    Param p{"", false};
    if (i < s.size() && s[i] == '"') {
      p.quoted = true;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '\\') {
          if (i == s.size()) return std::nullopt;
          p.text += s[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else if (c == ',') {
          return std::nullopt;  // the parser splits there: the string is cut open
        } else {
          p.text += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < s.size() && s[i] != ',') {
        if (s[i] == '"' || s[i] == '\\') return std::nullopt;
        p.text += s[i++];
      }
    }
    out.push_back(std::move(p));
    if (i == s.size()) return out;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

inline bool is_int(const Param& p, int lo, int hi) {
  auto v = p.quoted ? std::nullopt : to_int(p.text);
  return v && *v >= lo && *v <= hi;
}
inline int int_of(const Param& p) { return *to_int(p.text); }
inline bool is_string(const Param& p, size_t max) { return p.quoted && p.text.size() <= max; }

}  // namespace sim::esp_at
