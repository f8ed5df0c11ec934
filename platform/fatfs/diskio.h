// Disk interface between the file system and the block drivers: status bits,
// results and the control codes a driver may be asked for.
#pragma once

#include <stdint.h>

typedef uint8_t DSTATUS;

typedef enum {
  RES_OK = 0,
  RES_ERROR,
  RES_WRPRT,
  RES_NOTRDY,
  RES_PARERR
} DRESULT;

#define STA_NOINIT 0x01
#define STA_NODISK 0x02
#define STA_PROTECT 0x04

#define CTRL_SYNC 0
#define GET_SECTOR_COUNT 1
#define GET_SECTOR_SIZE 2
#define GET_BLOCK_SIZE 3
#define CTRL_TRIM 4
#define CTRL_POWER 5
#define CTRL_LOCK 6
#define CTRL_EJECT 7
#define CTRL_FORMAT 8
#define MMC_GET_TYPE 10
#define MMC_GET_CSD 11
#define MMC_GET_CID 12
#define MMC_GET_OCR 13
#define MMC_GET_SDSTAT 14

DSTATUS disk_initialize(uint8_t pdrv);
DSTATUS disk_status(uint8_t pdrv);
DRESULT disk_read(uint8_t pdrv, uint8_t* buff, uint32_t sector, unsigned int count);
DRESULT disk_write(uint8_t pdrv, const uint8_t* buff, uint32_t sector, unsigned int count);
DRESULT disk_ioctl(uint8_t pdrv, uint8_t cmd, void* buff);
