// The credential portal's posted form: application/x-www-form-urlencoded
// "SSID" and "password" values, decoded and bounded.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "wifi_functions.h"

struct PortalForm {
  uint8_t ssid[WIFI_SSID_MAX], password[WIFI_PASSWORD_MAX];
  size_t ssid_length = 0, password_length = 0;
  bool has_ssid = false, has_password = false;
};

// Splits the body at '&' (the last value ends at the end of the body) and
// decodes the two fields; the first of each name counts. A reason text when
// the form is refused, null when both values were taken.
const char* parse_portal_form(const uint8_t* body, size_t length, PortalForm& f);
