// The receive side shared by both serial link records (modem and Wi-Fi
// module): bytes go into the record's buffer from the UART interrupt, and the
// 1 ms tick closes a frame after 101 ms without a byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hal.h"

// Ticks of silence after which a reply counts as complete (the frame closes
// when the counter passes this value).
constexpr uint8_t kSerialFrameGapTicks = 100;

template <class Link>
inline void serial_receive_step(Link& link, UART_HandleTypeDef* huart) {
  constexpr size_t kCapacity = sizeof(link.Receive_data_array);
  if (READ_REG(huart->Instance->ISR) & USART_ISR_RXNE) {
    uint8_t byte = static_cast<uint8_t>(READ_REG(huart->Instance->RDR) & 0xFFu);
    uint16_t pos = link.receive_array_position_counter;
    // A full buffer drops the byte but still keeps the frame open, so the
    // reply is judged once the sender falls silent.
    if (pos < kCapacity) {
      link.Receive_data_array[pos] = byte;
      link.receive_array_position_counter = static_cast<uint16_t>(pos + 1);
    }
    if (link.serial_data_started == 0) link.serial_data_started = 1;
    link.serial_timer = 0;
    huart->Instance->ICR = USART_ICR_ORECF;
  }
  HAL_UART_IRQHandler(huart);
}

template <class Link>
inline void serial_frame_tick(Link& link) {
  if (link.serial_data_started == 1) link.serial_timer = static_cast<uint8_t>(link.serial_timer + 1);
  if (link.serial_timer > kSerialFrameGapTicks && link.serial_data_started == 1) {
    link.serial_data_started = 0;
    link.serial_timer = 0;
    link.data_received = 1;
  }
}

// Empties the first `bytes` of the buffer and restarts frame detection.
template <class Link>
inline void serial_clear(Link& link, size_t bytes = sizeof(Link::Receive_data_array)) {
  for (size_t i = 0; i < bytes && i < sizeof(link.Receive_data_array); ++i) link.Receive_data_array[i] = 0;
  link.data_received = 0;
  link.receive_array_position_counter = 0;
  link.serial_data_started = 0;
  link.serial_timer = 0;
}

// Bytes of the current reply held in the buffer (a longer reply was cut).
template <class Link>
inline uint16_t serial_stored_bytes(const Link& link) {
  constexpr size_t kCapacity = sizeof(link.Receive_data_array);
  uint16_t n = link.receive_array_position_counter;
  return n > kCapacity ? static_cast<uint16_t>(kCapacity) : n;
}
