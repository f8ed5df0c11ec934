// The credential portal: the module opens an access point of its own, its
// TCP server carries a login page to the browser, and the posted form's
// network name and password go into the record.
#include <stdio.h>
#include <string.h>

#include "global_functions.h"
#include "lcd4bit.h"
#include "main.h"
#include "wifi_form.h"
#include "wifi_functions.h"

const char webpage[1895] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!DOCTYPE html>\r\n"
    "<html lang=\"en\">\r\n"
    "<head>\r\n"
    "    <meta charset=\"UTF-8\">\r\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\r\n"
    "    <title>Login Page</title>\r\n"
    "    <style>\r\n"
    "        body {\r\n"
    "            font-family: Arial, sans-serif;\r\n"
    "            background-color: #f2f2f2;\r\n"
    "            display: flex;\r\n"
    "            justify-content: center;\r\n"
    "            align-items: center;\r\n"
    "            height: 100vh;\r\n"
    "            margin: 0;\r\n"
    "        }\r\n"
    "        .login-container {\r\n"
    "            background-color: white;\r\n"
    "            padding: 20px;\r\n"
    "            border-radius: 8px;\r\n"
    "            box-shadow: 0 0 10px rgba(0, 0, 0, 0.1);\r\n"
    "            width: 300px;\r\n"
    "        }\r\n"
    "        .login-container h2 {\r\n"
    "            margin-top: 0;\r\n"
    "            margin-bottom: 15px;\r\n"
    "            text-align: center;\r\n"
    "        }\r\n"
    "        .login-container input[type=\"text\"],\r\n"
    "        .login-container input[type=\"password\"] {\r\n"
    "            width: 100%;\r\n"
    "            padding: 10px;\r\n"
    "            margin: 5px 0 15px;\r\n"
    "            border: 1px solid #ccc;\r\n"
    "            border-radius: 4px;\r\n"
    "        }\r\n"
    "        .login-container button {\r\n"
    "            width: 100%;\r\n"
    "            padding: 10px;\r\n"
    "            background-color: #4CAF50;\r\n"
    "            color: white;\r\n"
    "            border: none;\r\n"
    "            border-radius: 4px;\r\n"
    "            cursor: pointer;\r\n"
    "        }\r\n"
    "        .login-container button:hover {\r\n"
    "            background-color: #45a049;\r\n"
    "        }\r\n"
    "    </style>\r\n"
    "</head>\r\n"
    "<body>\r\n"
    "    <div class=\"login-container\">\r\n"
    "        <h2>ZEL WI-FI Setup</h2>\r\n"
    "        <form action=\"/submit-login\" method=\"post\">\r\n"
    "            <input type=\"text\" name=\"SSID\" placeholder=\"SSID\" required>\r\n"
    "            <input type=\"password\" name=\"password\" placeholder=\"Password\" required>\r\n"
    "            <button type=\"submit\">Login</button>\r\n"
    "        </form>\r\n"
    "    </div>\r\n"
    "</body>\r\n"
    "</html>";
static_assert(sizeof webpage - 1 == 1894, "the login page is 1894 bytes");

namespace {

constexpr char kRefusedHead[] =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/html\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!DOCTYPE html>\r\n<html lang=\"en\">\r\n<head><meta charset=\"UTF-8\"><title>Login Page</title></head>\r\n"
    "<body>\r\n<h2>ZEL WI-FI Setup</h2>\r\n<p>The settings were not taken: ";
constexpr char kRefusedTail[] =
    ".</p>\r\n"
    "<form action=\"/submit-login\" method=\"post\">\r\n"
    "<input type=\"text\" name=\"SSID\" placeholder=\"SSID\" required>\r\n"
    "<input type=\"password\" name=\"password\" placeholder=\"Password\" required>\r\n"
    "<button type=\"submit\">Login</button>\r\n"
    "</form>\r\n</body>\r\n</html>";
constexpr char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

constexpr uint32_t kFirstSegmentMs = 20;
constexpr uint32_t kSegmentMs = 100;
constexpr uint32_t kStepWaitMs = 2500;
constexpr uint32_t kApWaitMs = 3500;
constexpr uint32_t kServerWaitMs = 500;
constexpr uint32_t kRequestWaitMs = 3500;
constexpr uint32_t kPromptWaitMs = 1000;
constexpr uint32_t kPageMs = 5000;
constexpr uint32_t kAfterPageMs = 3000;
constexpr uint32_t kAfterAnswerMs = 2000;
constexpr uint32_t kCloseMs = 1000;
constexpr uint32_t kCloseReportWaitMs = 5000;
constexpr uint32_t kMessageMs = 3000;
constexpr size_t kMacLength = 17;
// Longest form body kept: both values fully percent-encoded, the names and
// the separators.
constexpr size_t kBodyMax = 3 * (WIFI_SSID_MAX + WIFI_PASSWORD_MAX) + 24;
constexpr size_t kMaxSegments = 8;

bool key_down() { return HAL_GPIO_ReadPin(USER_SW_GPIO_Port, USER_SW_Pin) == GPIO_PIN_RESET; }

// A key press ends the portal at any of its waits.
bool aborted;

void abort_portal() {
  lcd_erase();
  Send_String_on_line(1, "WIFI Setup      ");
  Send_String_on_line(2, "  Aborted...    ");
  delayms_delay(2500);
  wifi.break_command = 1;
  aborted = true;
}

bool key_aborts() {
  if (aborted) return true;
  if (!key_down()) return false;
  if (check_key_press_short_time() == 1) abort_portal();
  return aborted;
}

// False when the key ended the wait.
bool wait_ms(uint32_t ms) {
  uint32_t start = HAL_GetTick();
  while (HAL_GetTick() - start < ms) {
    if (key_aborts()) return false;
    hal_wait_hint();
  }
  return !key_aborts();
}

bool wait_frame() {
  while (wifi.data_received == 0) {
    if (key_aborts()) return false;
    hal_wait_hint();
  }
  return true;
}

uint8_t at(size_t i) { return i < wifi_stored_bytes() ? wifi.Receive_data_array[i] : 0; }

// First match of `marker` at or after `from` in the raw stored bytes, or -1.
int raw_find(const char* marker, size_t from) {
  const size_t len = strlen(marker), stored = wifi_stored_bytes();
  for (size_t i = from; i + len <= stored; ++i) {
    size_t k = 0;
    while (k < len && wifi.Receive_data_array[i + k] == static_cast<uint8_t>(marker[k])) ++k;
    if (k == len) return static_cast<int>(i);
  }
  return -1;
}

void send_text(const char* text, size_t length, uint32_t timeout_ms) {
  wifi_write(reinterpret_cast<const uint8_t*>(text), length, timeout_ms);
}

// The client data relayed so far for one link: the module reports each
// burst as "+IPD,<link>,<length>:" and exactly that many bytes. Reads go
// through byte(), which joins the bursts.
struct Request {
  uint8_t link = 0;
  size_t start[kMaxSegments] = {}, length[kMaxSegments] = {};
  size_t segments = 0, total = 0, end = 0;  // end: buffer position after the last burst

  uint8_t byte(size_t k) const {
    for (size_t s = 0; s < segments; ++s) {
      if (k < length[s]) return at(start[s] + k);
      k -= length[s];
    }
    return 0;
  }
  int find(const char* marker, size_t from = 0) const {
    const size_t len = strlen(marker);
    for (size_t i = from; i + len <= total; ++i) {
      size_t k = 0;
      while (k < len && byte(i + k) == static_cast<uint8_t>(marker[k])) ++k;
      if (k == len) return static_cast<int>(i);
    }
    return -1;
  }
};

bool read_number(size_t& i, size_t& value) {
  if (at(i) < '0' || at(i) > '9') return false;
  value = 0;
  while (at(i) >= '0' && at(i) <= '9' && value < 100000) value = value * 10 + (at(i++) - '0');
  return true;
}

// Gathers the bursts of the first link reported at or after `from`. False
// when there is none yet.
bool gather(Request& r, size_t from) {
  r = Request{};
  bool have_link = false;
  size_t cursor = from;
  for (int p = raw_find("+IPD,", cursor); p >= 0; p = raw_find("+IPD,", cursor)) {
    size_t i = static_cast<size_t>(p) + 5, link = 0, length = 0;
    cursor = i;
    if (!read_number(i, link) || at(i) != ',') continue;
    ++i;
    if (!read_number(i, length) || at(i) != ':') continue;
    ++i;
    size_t stored = wifi_stored_bytes();
    size_t have = i + length <= stored ? length : stored - i;
    cursor = i + have;
    if (have_link && link != r.link) continue;  // another client: answered later
    if (r.segments == kMaxSegments) break;
    have_link = true;
    r.link = static_cast<uint8_t>(link);
    r.start[r.segments] = i;
    r.length[r.segments++] = have;
    r.total += have;
    r.end = cursor;
  }
  return have_link;
}

// Content-Length of the request's header (case as browsers send it), or -1.
long content_length(const Request& r, size_t header_end) {
  for (const char* name : {"Content-Length:", "content-length:"}) {
    int p = r.find(name);
    if (p < 0 || static_cast<size_t>(p) > header_end) continue;
    size_t k = static_cast<size_t>(p) + strlen(name);
    while (r.byte(k) == ' ') ++k;
    long v = 0;
    if (r.byte(k) < '0' || r.byte(k) > '9') return -1;
    while (r.byte(k) >= '0' && r.byte(k) <= '9' && v < 100000) v = v * 10 + (r.byte(k++) - '0');
    return v;
  }
  return -1;
}

// A whole request of one link: its header and as many body bytes as its
// Content-Length gives. Waits for further bursts up to kRequestWaitMs.
enum class Got { Whole, Partial, Aborted };
Got receive_request(Request& r, size_t from, long& body_start, long& body_length) {
  uint32_t start = HAL_GetTick();
  for (;;) {
    if (gather(r, from)) {
      int h = r.find("\r\n\r\n");
      if (h >= 0) {
        body_start = h + 4;
        long declared = content_length(r, static_cast<size_t>(h));
        long have = static_cast<long>(r.total) - body_start;
        body_length = declared < 0 ? 0 : declared;
        if (have >= body_length) return Got::Whole;
      }
    }
    if (HAL_GetTick() - start >= kRequestWaitMs) {
      body_length = -1;
      return Got::Partial;
    }
    if (key_aborts()) return Got::Aborted;
    hal_wait_hint();
  }
}

// Sends `length` bytes to `link` and closes it; waits for the close report.
// False when the key ended it.
bool answer(uint8_t link, const char* head, size_t head_length, const char* text, size_t text_length,
            const char* tail, size_t tail_length, uint32_t after_ms, size_t& consumed) {
  char line[32];
  int n = snprintf(line, sizeof line, "AT+CIPSEND=%u,%u\r\n", static_cast<unsigned>(link),
                   static_cast<unsigned>(head_length + text_length + tail_length));
  send_text(line, static_cast<size_t>(n), kSegmentMs);
  if (!wait_ms(kPromptWaitMs)) return false;
  send_text(head, head_length, kPageMs);
  if (text_length) send_text(text, text_length, kSegmentMs);
  if (tail_length) send_text(tail, tail_length, kSegmentMs);
  if (!wait_ms(after_ms)) return false;
  // The module takes no command until it has sent the data.
  uint32_t start = HAL_GetTick();
  while (raw_find("SEND ", consumed) < 0 && HAL_GetTick() - start < kCloseReportWaitMs) {
    if (key_aborts()) return false;
    hal_wait_hint();
  }
  n = snprintf(line, sizeof line, "AT+CIPCLOSE=%u\r\n", static_cast<unsigned>(link));
  send_text(line, static_cast<size_t>(n), kCloseMs);
  char closed[12];
  snprintf(closed, sizeof closed, "%u,CLOSED", static_cast<unsigned>(link));
  start = HAL_GetTick();
  int p;
  while ((p = raw_find(closed, consumed)) < 0 && HAL_GetTick() - start < kCloseReportWaitMs) {
    if (key_aborts()) return false;
    hal_wait_hint();
  }
  (void)p;
  // A request that came in meanwhile stays for the next pass.
  if (raw_find("+IPD,", consumed) < 0) {
    clear_wifi_data();
    consumed = 0;
  }
  return true;
}

// Once a request has been read, its bytes are dropped unless another
// client's request follows them: the buffer then has room for the next one
// (a browser asks for its icon and posts the form close together). The
// check and the clear happen with the receive interrupt held off, so no
// byte arrives in between.
void release_request(size_t end, size_t& consumed) {
  __disable_irq();
  bool more = raw_find("+IPD,", end) >= 0;
  if (!more) clear_wifi_data();
  __enable_irq();
  consumed = more ? end : 0;
}

bool answer_page(uint8_t link, uint32_t after_ms, size_t& consumed) {
  return answer(link, webpage, sizeof webpage - 1, nullptr, 0, nullptr, 0, after_ms, consumed);
}

void refuse(uint8_t link, const char* why, size_t& consumed) {
  answer(link, kRefusedHead, sizeof kRefusedHead - 1, why, strlen(why), kRefusedTail, sizeof kRefusedTail - 1,
         kAfterAnswerMs, consumed);
}

// Server, page and form. Returns with the server still running.
void serve_portal() {
  clear_wifi_data();
  wifi_write(AT_CIPMUX, kFirstSegmentMs);
  if (!wait_ms(kServerWaitMs)) return;
  clear_wifi_data();
  wifi_write(AT_CIPSERVER, kFirstSegmentMs);
  if (!wait_ms(kServerWaitMs)) return;
  Send_String_on_line(1, "Connect to Server");
  Send_String_on_line(2, "192.168.4.1:5000");
  // A browser may already have sent its request: that is kept.
  if (raw_find("+IPD,", 0) < 0) clear_wifi_data();

  // The browser's first request: answered with the page.
  Request r;
  for (;;) {
    if (!wait_frame() || !wait_ms(kRequestWaitMs)) return;
    if (wifi_find("+IPD") >= 0) wifi.wifi_connection_status = 6;
    if (wifi_find("keep-alive") >= 0 && gather(r, 0)) {
      wifi.wifi_connection_status = 7;
      break;
    }
    clear_wifi_data();
  }
  size_t consumed = 0;
  release_request(r.end, consumed);
  wifi.upload_webpage = 0;
  if (!answer_page(r.link, kAfterPageMs, consumed)) return;
  wifi.wifi_connection_status = 8;

  // The form. Other requests get "not found"; a refused form gets a page
  // that says why and asks again.
  static uint8_t body[kBodyMax];
  uint8_t link_of_form = 0;
  for (;;) {
    if (raw_find("+IPD,", consumed) < 0 && !wait_frame()) return;
    long body_start = 0, body_length = 0;
    Got got = receive_request(r, consumed, body_start, body_length);
    if (got == Got::Aborted) return;
    if (!r.segments) {
      clear_wifi_data();
      consumed = 0;
      continue;
    }
    // Recognised by its fields, wherever they are; anything else is not found.
    bool is_form = r.find("SSID=") >= 0 || r.find("password=") >= 0 || got != Got::Whole;
    const char* why = nullptr;
    if (got != Got::Whole) why = "the form did not arrive whole";
    else if (static_cast<size_t>(body_length) > kBodyMax) why = "the form is too long";
    size_t kept = 0;
    if (is_form && !why) {
      kept = static_cast<size_t>(body_length);
      for (size_t k = 0; k < kept; ++k) body[k] = r.byte(static_cast<size_t>(body_start) + k);
    }
    uint8_t link = r.link;
    release_request(r.end, consumed);
    if (!is_form) {
      if (!answer(link, kNotFound, sizeof kNotFound - 1, nullptr, 0, nullptr, 0, 0, consumed) || aborted) return;
      continue;
    }
    wifi.wifi_connection_status = 9;
    PortalForm form;
    if (!why) why = parse_portal_form(body, kept, form);
    if (why) {
      refuse(link, why, consumed);
      if (aborted) return;
      wifi.wifi_connection_status = 8;
      continue;
    }
    // Taken whole or not at all.
    for (size_t k = 0; k < form.ssid_length; ++k) wifi.SSID[k] = form.ssid[k];
    wifi.SSID[form.ssid_length] = 0;
    wifi.SSID_Length = static_cast<uint8_t>(form.ssid_length);
    for (size_t k = 0; k < form.password_length; ++k) wifi.Password[k] = form.password[k];
    wifi.Password[form.password_length] = 0;
    wifi.Password_length = static_cast<uint8_t>(form.password_length);
    wifi.wifi_connection_status = 10;
    wifi.upload_webpage = 1;
    link_of_form = link;
    break;
  }

  // The same page again as the answer to the form.
  wifi.upload_webpage = 0;
  if (!answer_page(link_of_form, kAfterAnswerMs, consumed)) return;
  wait_ms(kAfterPageMs);
}

}  // namespace

void Reset_Device_and_open_in_ap_mode(void) {
  aborted = false;
  clear_wifi_data();
  wifi.wifi_connection_status = 0;
  wifi_write(Test_ATE1, kFirstSegmentMs);
  if (!wait_ms(kStepWaitMs)) return;
  if (wifi.data_received == 1) {
    if (wifi_find("ready") >= 0) wifi.wifi_connection_status = 1;
    clear_wifi_data();
  }
  if (wifi.wifi_connection_status != 1) return;

  wifi_write(AT_CIPSTAMAC, kFirstSegmentMs);
  if (!wait_ms(kStepWaitMs)) return;
  int mac = wifi.data_received == 1 ? wifi_find("MAC:\"") : -1;
  if (mac >= 0) wifi.wifi_connection_status = 2;
  if (wifi.wifi_connection_status == 2) {
    size_t from = static_cast<size_t>(mac) + 5, n = 0;
    // Up to the closing quote, and never past the field.
    while (n < kMacLength && from + n < wifi_stored_bytes() && at(from + n) != '"') {
      wifi.mac_id[n] = at(from + n);
      ++n;
    }
    wifi.mac_id[n] = 0;
    clear_wifi_data();
    wifi_write(AT_CWMODE2, kFirstSegmentMs);
    if (!wait_ms(kStepWaitMs)) return;
    if (wifi.data_received == 1 && wifi_find("OK") >= 0) wifi.wifi_connection_status = 3;
  }
  if (wifi.wifi_connection_status == 3) {
    clear_wifi_data();
    size_t mac_length = 0;
    while (mac_length < kMacLength && wifi.mac_id[mac_length] != 0) ++mac_length;
    uint8_t name[4 + kMacLength];
    for (size_t i = 0; i < 4; ++i) name[i] = AT_ZEL[i];
    for (size_t i = 0; i < mac_length; ++i) name[4 + i] = wifi.mac_id[i];
    wifi_write(AT_CWSAP, kFirstSegmentMs);
    if (wifi_parameter_ok(name, 4 + mac_length, WIFI_SSID_MAX)) wifi_write_quoted(name, 4 + mac_length, kSegmentMs);
    wifi_write(comma1, kSegmentMs);
    wifi_write(quote1, kSegmentMs);
    wifi_write(quote1, kSegmentMs);
    wifi_write(AT_CWSAP2, kSegmentMs);
    if (!wait_ms(kApWaitMs)) return;
    if (wifi.data_received == 1 && wifi_find("OK") >= 0) wifi.wifi_connection_status = 4;
  }
  if (wifi.wifi_connection_status != 4) return;

  clear_wifi_data();
  Send_String_on_line(1, "Connect to WIFI ");
  Send_String_on_line(2, "Pres btn to skip");
  if (!wait_ms(kApWaitMs) || !wait_frame()) return;
  wifi.toggle_screens = 0;
  wifi.start_toggle_screen_counter = 0;
  wifi.toggle_screens_counter = 0;
  if (wifi_find("STA_CONNECTED") >= 0) {
    wifi.wifi_connection_status = 5;
    Send_String_on_line(1, "Device Connected");
    Send_String_on_line(2, "On WI-FI        ");
  }
  clear_wifi_data();
}

void Get_SSID_Password_from_User(void) {
  if (wifi.wifi_connection_status != 5) return;
  aborted = false;
  serve_portal();
  // However it ended, the server goes off with every client link.
  wifi_write(AT_CIPSERVER0, kCloseMs);
  delayms_delay(kServerWaitMs);
  clear_wifi_data();
  if (wifi.wifi_connection_status == 10 && !aborted) {
    Send_String_on_line(1, "WI-FI Settings  ");
    Send_String_on_line(2, "Updated....     ");
    delayms_delay(kMessageMs);
  }
}
