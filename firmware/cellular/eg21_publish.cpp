// The telemetry document and its publish through the modem's MQTT client.
#include "eg21_publish.h"

#include <stdio.h>
#include <string.h>

#include "eg21_functions.h"
#include "outbox.h"
#include "global_functions.h"
#include "variables.h"

namespace {

constexpr uint32_t kShortSegmentMs = 10;
constexpr uint32_t kLongSegmentMs = 30;
constexpr uint32_t kPayloadMs = 1000;
constexpr uint32_t kPromptPauseMs = 600;
constexpr uint32_t kAfterPublishMs = 600;
constexpr uint32_t kShockPromptPauseMs = 250;
constexpr uint32_t kPromptPollMs = 20;
// A queued document counts as delivered only with the broker's PUBACK.
constexpr uint32_t kQueuedAckWaitMs = 5000;
constexpr size_t kPromptSearch = 100;
// The announce line carries the length in four characters.
constexpr size_t kLongestDocument = 9999;

constexpr auto kTopicHead = eg21_bytes("veltor/");
constexpr auto kTopicTail = eg21_bytes("/data");
constexpr auto kShockTopicHead = eg21_bytes("device/");
constexpr auto kShockTopicTail = eg21_bytes("/data_IOT");
constexpr auto kShockLength = eg21_bytes(",5120\r\n");

// A fixed-size character field up to its first NUL, as a C string.
template <size_t N>
void field_text(char (&out)[N + 1], const uint8_t (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != 0) {
    out[n] = static_cast<char>(field[n]);
    ++n;
  }
  out[n] = '\0';
}

// Length of a text that may fill its array without a terminator.
template <size_t N>
int bounded_length(const char (&text)[N]) {
  size_t n = 0;
  while (n < N && text[n] != '\0') ++n;
  return static_cast<int>(n);
}

// Right-aligned decimal in exactly `width` characters.
void put_padded(volatile uint8_t* field, size_t width, unsigned value) {
  char text[8];
  snprintf(text, sizeof text, "%*u", static_cast<int>(width), value);
  for (size_t i = 0; i < width; ++i) field[i] = static_cast<uint8_t>(text[i]);
}

// The record fields are written by this module only, never by an interrupt.
template <size_t N>
void write_field(const volatile uint8_t (&field)[N], uint32_t timeout_ms) {
  eg21_write(const_cast<const uint8_t*>(field), N, timeout_ms);
}

void write_topic_announce(const std::array<uint8_t, 7>& head, const uint8_t* tail, size_t tail_length) {
  eg21_write(CMD_QMTPUBEX.data(), CMD_QMTPUBEX_SENT, kLongSegmentMs);
  write_field(eg21.Token_ID_Mqtt_array, kLongSegmentMs);
  eg21_write(CMD_QMTPUBEX1, kLongSegmentMs);
  eg21_write(quote, kShortSegmentMs);
  eg21_write(head, kShortSegmentMs);
  eg21_write(eg21.IMEI_Number, sizeof eg21.IMEI_Number, kShortSegmentMs);
  eg21_write(tail, tail_length, kShortSegmentMs);
  eg21_write(quote, kShortSegmentMs);
}

bool prompt_seen(void) {
  for (size_t i = 0; i < kPromptSearch; ++i)
    if (eg21.Receive_data_array[i] == '>') return true;
  return false;
}

bool refusal_seen(void) {
  static constexpr char kError[] = "ERROR";
  uint16_t stored = eg21_stored_bytes();
  for (uint16_t i = 0; i + (sizeof kError - 1) <= stored; ++i) {
    size_t n = 0;
    while (n < sizeof kError - 1 && eg21_byte_at(i + n) == static_cast<uint8_t>(kError[n])) ++n;
    if (n == sizeof kError - 1) return true;
  }
  return false;
}

enum class PromptAnswer { Prompt, Refused, None };

// After the announce line the modem either prompts or refuses. Its data input
// has no time-out and no cancel: once prompted it takes the announced count
// of bytes, however late the prompt comes. So the wait goes on past the first
// look until one of the two answers is in, for as long as any reply is
// waited for.
PromptAnswer await_prompt_answer(uint32_t announced_at) {
  for (;;) {
    if (prompt_seen()) return PromptAnswer::Prompt;
    if (refusal_seen()) return PromptAnswer::Refused;
    if (HAL_GetTick() - announced_at >= kEg21ReplyWaitMs) return PromptAnswer::None;
    delayms_delay(kPromptPollMs);
  }
}

}  // namespace

cJSON* Create_Telemetry_Document(void) {
  cJSON* root = cJSON_CreateObject();
  cJSON* parameters = cJSON_CreateObject();
  // A document missing a member would pass for a complete one, so any
  // refused allocation drops the whole document.
  bool complete = root && parameters;
  auto number = [&](const char* name, double value) {
    complete = complete && cJSON_AddNumberToObject(parameters, name, value);
  };
  auto text = [&](cJSON* object, const char* name, const char* value) {
    complete = complete && cJSON_AddStringToObject(object, name, value);
  };

  char imei[sizeof eg21.IMEI_Number + 1];
  field_text(imei, eg21.IMEI_Number);
  text(root, "Device-ID", imei);
  snprintf(date_time_array, sizeof date_time_array, "%.*s,%.*s", bounded_length(rtc_date), rtc_date,
           bounded_length(rtc_time), rtc_time);
  text(root, "CapturedTime", date_time_array);

  number("VBAT", rtc.Battery_voltage);
  if (eg21.GPS_Start_Status == 1) {
    char position[sizeof eg21.Latitude_array + 1];
    field_text(position, eg21.Latitude_array);
    text(parameters, "LAT:", position);
    field_text(position, eg21.Longitude_array);
    text(parameters, "LONG:", position);
  }
  for (const SensorColumn& c : kSensorColumns)
    if (column_enabled(c)) number(c.name, column_value(c));

  if (complete && cJSON_AddItemToObject(root, "Parameters", parameters)) return root;
  // Refused, the nested object is still ours to release.
  cJSON_Delete(parameters);
  cJSON_Delete(root);
  return nullptr;
}

namespace {

// 0 is never sent: after 65535 the identifier goes on at 1.
void next_message_id() {
  eg21.Token_ID_Mqtt = static_cast<uint16_t>(eg21.Token_ID_Mqtt == 65535 ? 1 : eg21.Token_ID_Mqtt + 1);
}

// Announces and sends one document under the current message identifier.
// The prompt is looked for from `pause_ms` after the announce line on.
void send_document(const char* text, uint16_t length, uint32_t pause_ms) {
  Clear_all_eg21_data();
  put_padded(eg21.Token_ID_Mqtt_array, sizeof eg21.Token_ID_Mqtt_array, eg21.Token_ID_Mqtt);
  put_padded(eg21.length_send_array, sizeof eg21.length_send_array, length);
  write_topic_announce(kTopicHead, kTopicTail.data(), kTopicTail.size());
  eg21_write(comma, kShortSegmentMs);
  write_field(eg21.length_send_array, kLongSegmentMs);
  eg21_write(CMD_NEXTLINE, kShortSegmentMs);

  uint32_t announced_at = HAL_GetTick();
  delayms_delay(pause_ms);
  PromptAnswer answer = await_prompt_answer(announced_at);
  // Unless the modem refused, the document goes out: a modem that took the
  // announce line waits for exactly these bytes and would otherwise take the
  // next command lines as this message. Without any answer the line end
  // after it makes a modem that is in command mode drop the text as one
  // unknown line instead of prefixing the next command with it.
  if (answer != PromptAnswer::Refused) eg21_write(reinterpret_cast<const uint8_t*>(text), length, kPayloadMs);
  if (answer == PromptAnswer::None) eg21_write(CMD_NEXTLINE, kShortSegmentMs);
}

}  // namespace

void MODEM_DATA_PUBLISH(void) {
  Clear_all_eg21_data();
  next_message_id();
  cJSON* document = Create_Telemetry_Document();
  char* text = document ? cJSON_Print(document) : nullptr;
  size_t length = text ? strlen(text) : 0;
  if (!text || length > kLongestDocument) {
    // Heap exhausted (or a document the announce line cannot carry): this
    // cycle publishes nothing and the modem sees no half-announced message.
    cJSON_Delete(document);
    if (text) global_hooks.deallocate(text);
    return;
  }
  test_cnt = static_cast<uint16_t>(length);
  cJSON_Delete(document);
  send_document(text, test_cnt, kPromptPauseMs);
#if OUTBOX
  Outbox_Hold(text, length);  // kept until the cycle knows whether it was delivered
#else
  global_hooks.deallocate(text);
#endif
  delayms_delay(kAfterPublishMs);
}

#if OUTBOX
uint8_t Publish_Queued_LTE(const char* text, size_t length) {
  if (length == 0 || length > kLongestDocument) return 0;
  next_message_id();
  send_document(text, static_cast<uint16_t>(length), 0);
  // Delivered once the modem reports the broker's acknowledgement
  // ("+QMTPUBEX: 1,<id>,0"); a refusal, a failure report or a closed
  // session ends the wait at once.
  char label[24];
  snprintf(label, sizeof label, "+QMTPUBEX: 1,%u,", static_cast<unsigned>(eg21.Token_ID_Mqtt));
  uint32_t start = HAL_GetTick();
  while (HAL_GetTick() - start < kQueuedAckWaitMs) {
    size_t at = eg21_find_anchor(label);
    if (at != kEg21NoAnchor) {
      size_t i = at + strlen(label);
      if (eg21_byte_at(i) == '0' && (eg21_byte_at(i + 1) == '\r' || eg21_byte_at(i + 1) == ',')) return 1;
      if (eg21_byte_at(i) == '2') return 0;  // 1: a retransmission, the result follows
    }
    if (refusal_seen() || eg21_find_anchor("+QMTSTAT: 1,") != kEg21NoAnchor) return 0;
    delayms_delay(kPromptPollMs);
  }
  return 0;
}
#endif

void Publish_Shock_Data_to_server(void) {
  Clear_all_eg21_data();
  put_padded(eg21.Token_ID_Mqtt_array, sizeof eg21.Token_ID_Mqtt_array, eg21.Token_ID_Mqtt);
  write_topic_announce(kShockTopicHead, kShockTopicTail.data(), kShockTopicTail.size());
  eg21_write(kShockLength, kShortSegmentMs);
  delayms_delay(kShockPromptPauseMs);
  eg21_wait_for_frame();
  (void)prompt_seen();
}
