// The chip's register blocks: volatile words at their bus addresses.
#pragma once

#include <stdint.h>

#define HAL_REG volatile uint32_t
#include "hal_memory_map.h"

#define HAL_BLOCK(type, name) ((type *)HAL_BASE_##name)

// Register accesses, written the same way on both back ends. A read yields
// a value, so even a discarded read reaches the bus.
#define READ_REG(REG) ((uint32_t)(REG))
#define WRITE_REG(REG, VAL) ((REG) = (VAL))
// Byte-wide accesses, for registers whose access width matters (the SPI
// data register packs two frames into a half-word write).
#define READ_REG8(REG) (*(volatile uint8_t *)&(REG))
#define WRITE_REG8(REG, VAL) (*(volatile uint8_t *)&(REG) = (uint8_t)(VAL))
