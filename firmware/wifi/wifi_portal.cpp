// The credential portal: the module opens an access point of its own, its
// TCP server carries a login page to the browser, and the posted form's
// network name and password go into the record.
#include <stdio.h>
#include <string.h>

#include "global_functions.h"
#include "lcd4bit.h"
#include "main.h"
#include "serial_link.h"
#include "wifi_form.h"
#include "wifi_functions.h"

// The login page in its parts: the answers that say what became of a form
// share its head and style. Readable from 320 px up: the box never gets
// wider than the screen and its fields stay inside it.
#define PAGE_HTTP_OK                \
  "HTTP/1.1 200 OK\r\n"             \
  "Content-Type: text/html\r\n"     \
  "Connection: close\r\n"           \
  "\r\n"
#define PAGE_HEAD                                                                     \
  "<!DOCTYPE html>\r\n"                                                               \
  "<html lang=\"en\">\r\n"                                                            \
  "<head>\r\n"                                                                        \
  "    <meta charset=\"UTF-8\">\r\n"                                                  \
  "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\r\n" \
  "    <title>Login Page</title>\r\n"                                                 \
  "    <style>\r\n"                                                                   \
  "        body {\r\n"                                                                \
  "            font-family: Arial, sans-serif;\r\n"                                   \
  "            background-color: #f2f2f2;\r\n"                                        \
  "            display: flex;\r\n"                                                    \
  "            justify-content: center;\r\n"                                          \
  "            align-items: center;\r\n"                                              \
  "            height: 100vh;\r\n"                                                    \
  "            margin: 0;\r\n"                                                        \
  "        }\r\n"                                                                     \
  "        .login-container {\r\n"                                                    \
  "            background-color: white;\r\n"                                          \
  "            padding: 20px;\r\n"                                                    \
  "            border-radius: 8px;\r\n"                                               \
  "            box-shadow: 0 0 10px rgba(0, 0, 0, 0.1);\r\n"                          \
  "            width: 300px;\r\n"                                                     \
  "            max-width: calc(100% - 20px);\r\n"                                     \
  "            box-sizing: border-box;\r\n"                                           \
  "        }\r\n"                                                                     \
  "        .login-container h2 {\r\n"                                                 \
  "            margin-top: 0;\r\n"                                                    \
  "            margin-bottom: 15px;\r\n"                                              \
  "            text-align: center;\r\n"                                               \
  "        }\r\n"                                                                     \
  "        .login-container input[type=\"text\"],\r\n"                                \
  "        .login-container input[type=\"password\"] {\r\n"                           \
  "            width: 100%;\r\n"                                                      \
  "            padding: 10px;\r\n"                                                    \
  "            margin: 5px 0 15px;\r\n"                                               \
  "            border: 1px solid #ccc;\r\n"                                           \
  "            border-radius: 4px;\r\n"                                               \
  "            box-sizing: border-box;\r\n"                                           \
  "        }\r\n"                                                                     \
  "        .login-container button {\r\n"                                             \
  "            width: 100%;\r\n"                                                      \
  "            padding: 10px;\r\n"                                                    \
  "            background-color: #4CAF50;\r\n"                                        \
  "            color: white;\r\n"                                                     \
  "            border: none;\r\n"                                                     \
  "            border-radius: 4px;\r\n"                                               \
  "            cursor: pointer;\r\n"                                                  \
  "        }\r\n"                                                                     \
  "        .login-container button:hover {\r\n"                                       \
  "            background-color: #45a049;\r\n"                                        \
  "        }\r\n"                                                                     \
  "    </style>\r\n"                                                                  \
  "</head>\r\n"                                                                       \
  "<body>\r\n"                                                                        \
  "    <div class=\"login-container\">\r\n"                                           \
  "        <h2>ZEL WI-FI Setup</h2>\r\n"
#define PAGE_FORM                                                                                     \
  "        <form action=\"/submit-login\" method=\"post\">\r\n"                                       \
  "            <input type=\"text\" name=\"SSID\" placeholder=\"SSID\" required>\r\n"                 \
  "            <input type=\"password\" name=\"password\" placeholder=\"Password\" required>\r\n"     \
  "            <button type=\"submit\">Login</button>\r\n"                                          \
  "        </form>\r\n"
#define PAGE_END  \
  "    </div>\r\n" \
  "</body>\r\n"    \
  "</html>"

const char webpage[] = PAGE_HTTP_OK PAGE_HEAD PAGE_FORM PAGE_END;

namespace {

// Where the parts of the page start.
constexpr size_t kHeadAt = sizeof PAGE_HTTP_OK - 1;
constexpr size_t kFormAt = kHeadAt + sizeof PAGE_HEAD - 1;
constexpr size_t kEndAt = kFormAt + sizeof PAGE_FORM - 1;
constexpr size_t kPageLength = sizeof webpage - 1;

constexpr char kRefusedStatus[] =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/html\r\n"
    "Connection: close\r\n"
    "\r\n";
constexpr char kRefusedBefore[] = "        <p>The settings were not taken: ";
constexpr char kRefusedAfter[] = ".</p>\r\n";
constexpr char kTaken[] =
    "        <p>The network name and password were taken. The board now joins the network; "
    "this page may be closed.</p>\r\n";
constexpr char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

constexpr uint32_t kFirstSegmentMs = 20;
constexpr uint32_t kSegmentMs = 100;
constexpr uint32_t kStepWaitMs = 2500;
constexpr uint32_t kApWaitMs = 3500;
constexpr uint32_t kServerWaitMs = 500;
constexpr uint32_t kCloseMs = 1000;
constexpr uint32_t kMessageMs = 3000;
// A board nobody configures goes on with its stored credentials: a device
// has this long to join the access point, and once one has, the browser
// has this long to post a form the board takes.
constexpr uint32_t kDeviceWaitLimitMs = 120000;
constexpr uint32_t kServeLimitMs = 300000;
// The module's answers while the board sends a page.
constexpr uint32_t kPromptWaitMs = 1000;
constexpr uint32_t kSendReportWaitMs = 5000;
constexpr uint32_t kCloseReplyWaitMs = 2000;
// A request that stops short for this long is judged as it stands.
constexpr uint32_t kRequestStallMs = 3500;
constexpr size_t kMacLength = 17;
// Longest form body kept: both values fully percent-encoded, the names and
// the separators.
constexpr size_t kBodyMax = 3 * (WIFI_SSID_MAX + WIFI_PASSWORD_MAX) + 24;
// Client links of the module's server.
constexpr int kLinks = 5;
// Most bytes the module takes in one send; a page goes out in chunks, the
// module's output read between them.
constexpr size_t kSendMax = 2048;
constexpr size_t kSendChunk = 256;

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

void timed_out() {
  lcd_erase();
  Send_String_on_line(1, "WIFI Setup      ");
  Send_String_on_line(2, "  Timed out...  ");
  delayms_delay(2500);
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

uint8_t at(size_t i) { return i < wifi_stored_bytes() ? wifi.Receive_data_array[i] : 0; }

bool starts_with(const char* text, size_t length, const char* prefix) {
  size_t n = strlen(prefix);
  return length >= n && memcmp(text, prefix, n) == 0;
}

bool starts_with_nocase(const char* text, size_t length, const char* prefix) {
  size_t n = strlen(prefix);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// One client's request, taken byte by byte as the module relays it: the
// request line and the headers pass through a line buffer and leave only
// what the portal needs (method, path, Content-Length); the body is kept.
struct LinkRequest {
  enum State : uint8_t { Idle, Headers, Body, Whole };
  State state = Idle;
  // All zero at rest, so the links take no initialised data.
  bool post = false, root = false, headers = false, too_long = false;
  char line[24] = {};
  uint8_t line_length = 0;
  long content_length = 0;  // 0 also when none was given: no body
  size_t body_seen = 0, kept = 0;
  uint32_t last_byte_at = 0;
  uint8_t body[kBodyMax] = {};

  void end_of_line() {
    if (!headers) {
      post = starts_with(line, line_length, "POST ");
      root = starts_with(line, line_length, "GET / ") || starts_with(line, line_length, "GET /?");
      headers = true;
    } else if (starts_with_nocase(line, line_length, "content-length:")) {
      size_t k = 15;
      while (k < line_length && line[k] == ' ') ++k;
      long v = 0;
      while (k < line_length && line[k] >= '0' && line[k] <= '9' && v < 100000) v = v * 10 + (line[k++] - '0');
      content_length = v;
    }
    line_length = 0;
  }

  void take(uint8_t c) {
    last_byte_at = HAL_GetTick();
    if (state == Idle) state = Headers;
    if (state == Whole) return;  // a pipelined request waits for a connection of its own
    if (state == Body) {
      if (kept < kBodyMax) body[kept++] = c;
      else too_long = true;
      if (++body_seen >= static_cast<size_t>(content_length)) state = Whole;
      return;
    }
    if (c == '\r') return;
    if (c != '\n') {
      if (line_length < sizeof line) line[line_length] = static_cast<char>(c);
      if (line_length < 255) ++line_length;
      return;
    }
    if (line_length == 0 && headers) {
      // The empty line ends the header.
      state = content_length > 0 ? Body : Whole;
      return;
    }
    if (line_length > sizeof line) line_length = sizeof line;
    end_of_line();
  }
};

LinkRequest links[kLinks];

// The module's output read as a stream: its lines (replies, link reports)
// and its "+IPD,<link>,<length>:" relays, whose bytes go to the link's
// request. Bytes are taken from the receive buffer as they come, and the
// buffer is emptied whenever every stored byte has been taken, so a request
// of any length passes through it.
struct ModuleStream {
  enum Mode : uint8_t { Text, IpdLink, IpdLength, Data };
  size_t taken = 0;
  Mode mode = Text;
  char line[20] = {};
  uint8_t line_length = 0;
  int ipd_link = 0;
  size_t ipd_length = 0;
  // What the module said since the last reset_replies().
  bool prompt = false, send_done = false, ok = false, error = false;

  void reset() { *this = ModuleStream{}; }
  void reset_replies() { prompt = send_done = ok = error = false; }

  void line_done() {
    const char* l = line;
    size_t n = line_length;
    if (n >= 8 && l[0] >= '0' && l[0] < '0' + kLinks && l[1] == ',') {
      // "<link>,CONNECT" and "<link>,CLOSED": either way the link starts
      // afresh, and nothing of an earlier client stays.
      if (starts_with(l + 2, n - 2, "CONNECT") || starts_with(l + 2, n - 2, "CLOSED")) links[l[0] - '0'] = LinkRequest{};
    } else if (starts_with(l, n, "SEND OK") || starts_with(l, n, "SEND FAIL")) {
      send_done = true;
    } else if (n == 2 && starts_with(l, n, "OK")) {
      ok = true;
    } else if (starts_with(l, n, "ERROR")) {
      error = true;
    }
    line_length = 0;
  }

  void feed(uint8_t c) {
    switch (mode) {
      case Data:
        if (ipd_link < kLinks) links[ipd_link].take(c);
        if (--ipd_length == 0) mode = Text;
        return;
      case IpdLink:
      case IpdLength:
        if (c >= '0' && c <= '9') {
          if (mode == IpdLink) ipd_link = ipd_link * 10 + (c - '0');
          else if (ipd_length < 100000) ipd_length = ipd_length * 10 + (c - '0');
          if (ipd_link > kLinks) ipd_link = kLinks;
        } else if (mode == IpdLink && c == ',') {
          mode = IpdLength;
        } else if (mode == IpdLength && c == ':') {
          if (wifi.wifi_connection_status < 6) wifi.wifi_connection_status = 6;
          mode = ipd_length ? Data : Text;
        } else {
          mode = Text;  // not a relay after all
        }
        return;
      case Text:
        break;
    }
    if (c == '\n' || c == '\r') {
      if (line_length) line_done();
      return;
    }
    if (line_length < sizeof line) line[line_length++] = static_cast<char>(c);
    if (line_length == 1 && c == '>') {
      prompt = true;
      line_length = 0;
    } else if (line_length == 5 && starts_with(line, 5, "+IPD,")) {
      mode = IpdLink;
      ipd_link = 0;
      ipd_length = 0;
      line_length = 0;
    }
  }

  // Everything the module sent so far.
  void pump() {
    for (;;) {
      size_t stored = wifi_stored_bytes();
      // A full buffer may have dropped bytes: what was in progress is lost.
      bool overflowed = stored == sizeof wifi.Receive_data_array;
      while (taken < stored) feed(wifi.Receive_data_array[taken++]);
      if (overflowed) {
        for (auto& l : links) l = LinkRequest{};
        mode = Text;
        line_length = 0;
      }
      // Emptied only with the receive interrupt held off, so no byte comes
      // in between the check and the reset.
      __disable_irq();
      bool all_taken = wifi.receive_array_position_counter == taken;
      if (all_taken || overflowed) {
        wifi.receive_array_position_counter = 0;
        wifi.data_received = 0;
        wifi.serial_data_started = 0;
        wifi.serial_timer = 0;
        taken = 0;
      }
      __enable_irq();
      if (all_taken || overflowed) return;
    }
  }
};

ModuleStream stream;

// Reads the module's output until `done` holds or `ms` pass. False when
// the key ended the wait.
template <class Done>
bool pump_until(Done done, uint32_t ms) {
  uint32_t start = HAL_GetTick();
  for (;;) {
    stream.pump();
    if (done() || HAL_GetTick() - start >= ms) return true;
    if (key_aborts()) return false;
    hal_wait_hint();
  }
}

struct Piece {
  const char* text;
  size_t length;
};

void send_command(const char* text, uint32_t timeout_ms) {
  wifi_write(reinterpret_cast<const uint8_t*>(text), strlen(text), timeout_ms);
}

// Closes a client link and forgets its request. False when the key ended
// the wait for the module's reply.
bool close_link(uint8_t link) {
  char line[20];
  snprintf(line, sizeof line, "AT+CIPCLOSE=%u\r\n", static_cast<unsigned>(link));
  stream.reset_replies();
  send_command(line, kCloseMs);
  bool ended = pump_until([] { return stream.ok || stream.error; }, kCloseReplyWaitMs);
  links[link] = LinkRequest{};
  return ended;
}

// Sends the pieces to `link` as one answer, as many sends as the module's
// limit per send asks for, and closes the link. False when the key ended it.
bool answer(uint8_t link, const Piece* pieces, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += pieces[i].length;
  size_t piece = 0, offset = 0;
  while (total > 0) {
    size_t block = total < kSendMax ? total : kSendMax;
    char line[32];
    snprintf(line, sizeof line, "AT+CIPSEND=%u,%u\r\n", static_cast<unsigned>(link), static_cast<unsigned>(block));
    stream.pump();
    stream.reset_replies();
    send_command(line, kSegmentMs);
    if (!pump_until([] { return stream.prompt || stream.error; }, kPromptWaitMs)) return false;
    if (!stream.prompt) break;  // the client has gone
    for (size_t left = block; left > 0;) {
      size_t n = pieces[piece].length - offset;
      if (n > left) n = left;
      if (n > kSendChunk) n = kSendChunk;
      wifi_write(reinterpret_cast<const uint8_t*>(pieces[piece].text + offset), n, kSegmentMs);
      stream.pump();
      left -= n;
      offset += n;
      if (offset == pieces[piece].length) ++piece, offset = 0;
    }
    total -= block;
    // The module takes no command until it has sent the data.
    if (!pump_until([] { return stream.send_done; }, kSendReportWaitMs)) return false;
  }
  return close_link(link);
}

bool answer_page(uint8_t link) {
  const Piece page[] = {{webpage, kPageLength}};
  return answer(link, page, 1);
}

bool refuse(uint8_t link, const char* why) {
  const Piece page[] = {{kRefusedStatus, sizeof kRefusedStatus - 1},
                        {webpage + kHeadAt, kFormAt - kHeadAt},
                        {kRefusedBefore, sizeof kRefusedBefore - 1},
                        {why, strlen(why)},
                        {kRefusedAfter, sizeof kRefusedAfter - 1},
                        {webpage + kFormAt, kPageLength - kFormAt}};
  return answer(link, page, sizeof page / sizeof page[0]);
}

bool confirm(uint8_t link) {
  const Piece page[] = {{webpage, kFormAt}, {kTaken, sizeof kTaken - 1}, {webpage + kEndAt, kPageLength - kEndAt}};
  return answer(link, page, sizeof page / sizeof page[0]);
}

bool not_found(uint8_t link) {
  const Piece page[] = {{kNotFound, sizeof kNotFound - 1}};
  return answer(link, page, 1);
}

// The form of a whole request into the record, or the reason it was refused.
const char* take_form(const LinkRequest& r) {
  if (r.too_long) return "the form is too long";
  PortalForm form;
  const char* why = parse_portal_form(r.body, r.kept, form);
  if (why) return why;
  // Taken whole or not at all.
  for (size_t k = 0; k < form.ssid_length; ++k) wifi.SSID[k] = form.ssid[k];
  wifi.SSID[form.ssid_length] = 0;
  wifi.SSID_Length = static_cast<uint8_t>(form.ssid_length);
  for (size_t k = 0; k < form.password_length; ++k) wifi.Password[k] = form.password[k];
  wifi.Password[form.password_length] = 0;
  wifi.Password_length = static_cast<uint8_t>(form.password_length);
  return nullptr;
}

// Serves the page and takes the form: every client's request as it comes,
// one answer at a time. Returns with the server still running.
void serve_portal() {
  for (auto& l : links) l = LinkRequest{};
  clear_wifi_data();
  wifi_write(AT_CIPMUX, kFirstSegmentMs);
  if (!wait_ms(kServerWaitMs)) return;
  clear_wifi_data();
  stream.reset();
  wifi_write(AT_CIPSERVER, kFirstSegmentMs);
  if (!pump_until([] { return false; }, kServerWaitMs)) return;
  Send_String_on_line(1, "Connect to Server");
  Send_String_on_line(2, "192.168.4.1:5000");

  const uint32_t start = HAL_GetTick();
  for (;;) {
    stream.pump();
    if (key_aborts()) return;
    if (HAL_GetTick() - start >= kServeLimitMs) {
      timed_out();
      return;
    }
    for (uint8_t link = 0; link < kLinks; ++link) {
      LinkRequest& r = links[link];
      bool stalled = (r.state == LinkRequest::Headers || r.state == LinkRequest::Body) &&
                     HAL_GetTick() - r.last_byte_at >= kRequestStallMs;
      if (r.state != LinkRequest::Whole && !stalled) continue;
      bool answered;
      if (r.post) {
        if (wifi.wifi_connection_status < 9) wifi.wifi_connection_status = 9;
        const char* why = stalled ? "the form did not arrive whole" : take_form(r);
        if (!why) {
          wifi.wifi_connection_status = 10;
          wifi.upload_webpage = 1;
          bool sent = confirm(link);
          wifi.upload_webpage = 0;
          if (sent) wait_ms(kMessageMs);  // the browser shows it before the server goes off
          return;
        }
        answered = refuse(link, why);
        wifi.wifi_connection_status = 8;  // waiting for the form again
      } else if (stalled) {
        answered = close_link(link);  // a request that never ended gets no answer
      } else if (r.root) {
        if (wifi.wifi_connection_status < 7) wifi.wifi_connection_status = 7;
        answered = answer_page(link);
        if (answered && wifi.wifi_connection_status < 8) wifi.wifi_connection_status = 8;
      } else {
        answered = not_found(link);
      }
      if (!answered) return;
    }
    hal_wait_hint();
  }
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

  // A device may have joined while the board waited for the access point's
  // "OK": its report came with it and counts. The buffer is emptied only
  // once no byte came in during the scan, so none is lost unread.
  bool joined = false;
  for (bool emptied = false; !emptied;) {
    const uint16_t stored = wifi.receive_array_position_counter;
    joined = joined || wifi_find("STA_CONNECTED") >= 0;
    __disable_irq();
    emptied = wifi.receive_array_position_counter == stored;
    if (emptied) serial_clear(wifi, 0);
    __enable_irq();
  }
  Send_String_on_line(1, "Connect to WIFI ");
  Send_String_on_line(2, "Pres btn to skip");
  if (!joined) {
    if (!wait_ms(kApWaitMs)) return;
    const uint32_t start = HAL_GetTick();
    while (wifi.data_received == 0) {
      if (key_aborts()) return;
      if (HAL_GetTick() - start >= kDeviceWaitLimitMs) {
        timed_out();
        return;
      }
      hal_wait_hint();
    }
    joined = wifi_find("STA_CONNECTED") >= 0;
  }
  wifi.toggle_screens = 0;
  wifi.start_toggle_screen_counter = 0;
  wifi.toggle_screens_counter = 0;
  if (joined) {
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
