// The credential portal's posted form.
#include "wifi_form.h"

#include <string.h>

namespace {

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One form value, decoded as application/x-www-form-urlencoded into `out`
// (at most `max` bytes). A reason text when it is refused.
const char* decode_value(const uint8_t* body, size_t from, size_t to, uint8_t* out, size_t max, size_t& length,
                         const char* too_long) {
  length = 0;
  for (size_t i = from; i < to; ++i) {
    int c = body[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      int hi = i + 2 < to ? hex_value(body[i + 1]) : -1, lo = i + 2 < to ? hex_value(body[i + 2]) : -1;
      if (hi < 0 || lo < 0) return "a % escape is incomplete";
      c = hi * 16 + lo;
      i += 2;
    }
    if (c < 0x20 || c == 0x7F) return "a value holds a control character";
    if (length == max) return too_long;
    out[length++] = static_cast<uint8_t>(c);
  }
  return nullptr;
}

}  // namespace

const char* parse_portal_form(const uint8_t* body, size_t length, PortalForm& f) {
  size_t i = 0;
  while (i < length) {
    size_t end = i;
    while (end < length && body[end] != '&') ++end;
    size_t eq = i;
    while (eq < end && body[eq] != '=') ++eq;
    size_t name_length = eq - i;
    const char* why = nullptr;
    if (eq < end && name_length == 4 && memcmp(body + i, "SSID", 4) == 0 && !f.has_ssid) {
      f.has_ssid = true;
      why = decode_value(body, eq + 1, end, f.ssid, WIFI_SSID_MAX, f.ssid_length,
                         "the network name is longer than 32 bytes");
    } else if (eq < end && name_length == 8 && memcmp(body + i, "password", 8) == 0 && !f.has_password) {
      f.has_password = true;
      why = decode_value(body, eq + 1, end, f.password, WIFI_PASSWORD_MAX, f.password_length,
                         "the password is longer than 64 bytes");
    }
    if (why) return why;
    i = end + 1;
  }
  if (!f.has_ssid || f.ssid_length == 0) return "the network name is missing";
  if (!f.has_password || f.password_length == 0) return "the password is missing";
  return nullptr;
}
