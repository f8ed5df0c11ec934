// Command channel of the modem: the record, writing command lines and
// judging the reply buffer.
#include "eg21_functions.h"

#include <string.h>

#include "main.h"
#include "serial_link.h"

EG21_t eg21;

char date_time_array[20];
uint16_t test_cnt;
uint32_t Message_counter;
char Temp_Array_Print[5];

void Clear_all_eg21_data(void) { serial_clear(eg21); }

uint16_t eg21_stored_bytes(void) { return serial_stored_bytes(eg21); }

uint8_t eg21_byte_at(size_t i) { return i < EG21_RX_BUFFER_SIZE ? eg21.Receive_data_array[i] : 0; }

uint8_t find_ok_in_string(void) {
  uint16_t stored = eg21_stored_bytes();
  for (uint16_t i = 0; i < stored; ++i) {
    // The 'K' may sit just past the stored count only if it is in the buffer.
    if (eg21.Receive_data_array[i] == 'O' && i + 1 < EG21_RX_BUFFER_SIZE && eg21.Receive_data_array[i + 1] == 'K')
      return 1;
  }
  return 0;
}

size_t eg21_find_anchor(std::string_view anchor, size_t from, size_t starts_before) {
  size_t stored = eg21_stored_bytes();
  for (size_t i = from; i < starts_before && i + anchor.size() <= stored; ++i) {
    size_t k = 0;
    while (k < anchor.size() && eg21.Receive_data_array[i + k] == static_cast<uint8_t>(anchor[k])) ++k;
    if (k == anchor.size()) return i;
  }
  return kEg21NoAnchor;
}

void eg21_write(const uint8_t* data, size_t length, uint32_t timeout_ms) {
  HAL_UART_Transmit(&EG21_UART, data, static_cast<uint16_t>(length), timeout_ms);
}

void eg21_write_text(const char* text, uint32_t timeout_ms) {
  eg21_write(reinterpret_cast<const uint8_t*>(text), strlen(text), timeout_ms);
}

uint8_t eg21_wait_for_frame(void) {
  uint32_t start = HAL_GetTick();
  while (eg21.data_received == 0) {
    if (HAL_GetTick() - start >= kEg21ReplyWaitMs) break;
    hal_wait_hint();
  }
  return eg21.data_received;
}
