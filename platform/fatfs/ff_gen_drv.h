// Registration of block drivers with the file system: each drive number
// holds a table of five functions and the logical unit passed to them.
#pragma once

#include "diskio.h"
#include "ff.h"

typedef struct {
  DSTATUS (*disk_initialize)(BYTE pdrv);
  DSTATUS (*disk_status)(BYTE pdrv);
  DRESULT (*disk_read)(BYTE pdrv, BYTE* buff, DWORD sector, UINT count);
  DRESULT (*disk_write)(BYTE pdrv, const BYTE* buff, DWORD sector, UINT count);
  DRESULT (*disk_ioctl)(BYTE pdrv, BYTE cmd, void* buff);
} Diskio_drvTypeDef;

// Puts `drv` at the next free drive number (or finds it where it already
// is) and writes that drive's path ("0:/") into `path` (4 bytes).
// Returns 0 when linked, 1 when every drive is taken.
uint8_t FATFS_LinkDriver(const Diskio_drvTypeDef* drv, char* path);
// Removes the driver whose path is `path`; 0 when done.
uint8_t FATFS_UnLinkDriver(char* path);
// Number of registered drivers.
uint8_t FATFS_GetAttachedDriversNbr(void);
