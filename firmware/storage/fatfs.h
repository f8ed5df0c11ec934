// Registration of the SD card's disk driver with the file system.
#pragma once

#include <stdint.h>

extern uint8_t retUSER;
extern char USERPath[4];

void MX_FATFS_Init(void);
