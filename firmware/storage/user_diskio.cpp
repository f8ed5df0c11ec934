// Hands every disk request to the SD card driver unchanged.
#include "user_diskio.h"

#include "fatfs_sd.h"

namespace {

DSTATUS USER_initialize(BYTE pdrv) { return SD_disk_initialize(pdrv); }
DSTATUS USER_status(BYTE pdrv) { return SD_disk_status(pdrv); }
DRESULT USER_read(BYTE pdrv, BYTE* buff, DWORD sector, UINT count) { return SD_disk_read(pdrv, buff, sector, count); }
DRESULT USER_write(BYTE pdrv, const BYTE* buff, DWORD sector, UINT count) {
  return SD_disk_write(pdrv, buff, sector, count);
}
DRESULT USER_ioctl(BYTE pdrv, BYTE cmd, void* buff) { return SD_disk_ioctl(pdrv, cmd, buff); }

}  // namespace

const Diskio_drvTypeDef USER_Driver = {USER_initialize, USER_status, USER_read, USER_write, USER_ioctl};
