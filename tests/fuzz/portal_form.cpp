// The portal's form parser fed any body. A taken form holds both values
// within their bounds and without control characters, and it is exactly what
// a reference decoding of the first "SSID" and "password" fields gives.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "wifi_form.h"

namespace {

[[noreturn]] void fail(const char* what, const uint8_t* data, size_t size) {
  fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(size), reinterpret_cast<const char*>(data));
  abort();
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decoded value, or nothing when an escape is broken.
std::optional<std::string> decode(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%') {
      if (i + 2 >= v.size() || hex(v[i + 1]) < 0 || hex(v[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// The first field named `name`, undecoded.
std::optional<std::string> field(const std::string& body, const std::string& name) {
  size_t i = 0;
  while (i <= body.size()) {
    size_t end = body.find('&', i);
    if (end == std::string::npos) end = body.size();
    std::string part = body.substr(i, end - i);
    size_t eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    i = end + 1;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PortalForm form;
  const char* why = parse_portal_form(data, size, form);
  if (why) return 0;
  if (form.ssid_length < 1 || form.ssid_length > WIFI_SSID_MAX) fail("network name length", data, size);
  if (form.password_length < 1 || form.password_length > WIFI_PASSWORD_MAX) fail("password length", data, size);
  std::string ssid(reinterpret_cast<const char*>(form.ssid), form.ssid_length);
  std::string password(reinterpret_cast<const char*>(form.password), form.password_length);
  for (unsigned char c : ssid + password)
    if (c < 0x20 || c == 0x7F) fail("control character taken", data, size);
  std::string body(reinterpret_cast<const char*>(data), size);
  auto s = field(body, "SSID"), p = field(body, "password");
  if (!s || !p) fail("taken without both fields", data, size);
  if (decode(*s) != ssid) fail("network name differs from its decoding", data, size);
  if (decode(*p) != password) fail("password differs from its decoding", data, size);
  return 0;
}
