// SD / MMC card in SPI mode on SPI2: the block driver beneath the file
// system (drive 0 only).
#pragma once

#include <stdint.h>

#include "diskio.h"
#include "hal.h"

#define SD_CS_GPIO_Port GPIOB
#define SD_CS_Pin GPIO_PIN_12

#define SPI_TIMEOUT 100

// Card kinds; the driver stores 0 (none), CT_MMC, CT_SD1 and CT_SDC.
#define CT_MMC 0x01
#define CT_SD1 0x02
#define CT_SD2 0x04
#define CT_SDC 0x06
#define CT_BLOCK 0x08

// First byte of each command frame: 0x40 + command index.
#define CMD0 (0x40 + 0)    // GO_IDLE_STATE
#define CMD1 (0x40 + 1)    // SEND_OP_COND (MMC)
#define CMD8 (0x40 + 8)    // SEND_IF_COND
#define CMD9 (0x40 + 9)    // SEND_CSD
#define CMD10 (0x40 + 10)  // SEND_CID
#define CMD12 (0x40 + 12)  // STOP_TRANSMISSION
#define CMD16 (0x40 + 16)  // SET_BLOCKLEN
#define CMD17 (0x40 + 17)  // READ_SINGLE_BLOCK
#define CMD18 (0x40 + 18)  // READ_MULTIPLE_BLOCK
#define CMD23 (0x40 + 23)  // after CMD55: SET_WR_BLK_ERASE_COUNT
#define CMD24 (0x40 + 24)  // WRITE_BLOCK
#define CMD25 (0x40 + 25)  // WRITE_MULTIPLE_BLOCK
#define CMD41 (0x40 + 41)  // after CMD55: SD_SEND_OP_COND
#define CMD55 (0x40 + 55)  // APP_CMD
#define CMD58 (0x40 + 58)  // READ_OCR

DSTATUS SD_disk_initialize(uint8_t drv);
DSTATUS SD_disk_status(uint8_t drv);
DRESULT SD_disk_read(uint8_t pdrv, uint8_t* buff, uint32_t sector, unsigned int count);
DRESULT SD_disk_write(uint8_t pdrv, const uint8_t* buff, uint32_t sector, unsigned int count);
DRESULT SD_disk_ioctl(uint8_t drv, uint8_t ctrl, void* buff);
