#include "ff_gen_drv.h"

namespace {

struct DriveSlot {
  const Diskio_drvTypeDef* drv;
  uint8_t lun;
  uint8_t initialised;  // the driver's initialise was called once
};

DriveSlot g_drives[FF_VOLUMES];
uint8_t g_count;

void write_path(char* path, uint8_t n) {
  path[0] = static_cast<char>('0' + n);
  path[1] = ':';
  path[2] = '/';
  path[3] = 0;
}

DriveSlot* slot(BYTE pdrv) { return (pdrv < g_count && g_drives[pdrv].drv) ? &g_drives[pdrv] : nullptr; }

}  // namespace

uint8_t FATFS_LinkDriver(const Diskio_drvTypeDef* drv, char* path) {
  if (!drv || !path) return 1;
  // Linking again (every wake-up does) keeps the drive and its state.
  for (uint8_t i = 0; i < g_count; ++i) {
    if (g_drives[i].drv == drv) {
      write_path(path, i);
      return 0;
    }
  }
  if (g_count >= FF_VOLUMES) return 1;
  g_drives[g_count] = {drv, 0, 0};
  write_path(path, g_count);
  ++g_count;
  return 0;
}

uint8_t FATFS_UnLinkDriver(char* path) {
  if (!path || g_count == 0) return 1;
  uint8_t n = static_cast<uint8_t>(path[0] - '0');
  if (n != g_count - 1 || !g_drives[n].drv) return 1;  // only the last one
  g_drives[n] = {nullptr, 0, 0};
  --g_count;
  return 0;
}

uint8_t FATFS_GetAttachedDriversNbr(void) { return g_count; }

DSTATUS disk_initialize(BYTE pdrv) {
  DriveSlot* s = slot(pdrv);
  if (!s) return STA_NOINIT;
  // The card is brought up once per reset; later mounts see it as ready and
  // learn of a failed start from the driver's answers to reads.
  if (s->initialised) return 0;
  s->initialised = 1;
  return s->drv->disk_initialize(s->lun);
}

DSTATUS disk_status(BYTE pdrv) {
  DriveSlot* s = slot(pdrv);
  return s ? s->drv->disk_status(s->lun) : STA_NOINIT;
}

DRESULT disk_read(BYTE pdrv, BYTE* buff, DWORD sector, UINT count) {
  DriveSlot* s = slot(pdrv);
  return s ? s->drv->disk_read(s->lun, buff, sector, count) : RES_PARERR;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, DWORD sector, UINT count) {
  DriveSlot* s = slot(pdrv);
  return s ? s->drv->disk_write(s->lun, buff, sector, count) : RES_PARERR;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
  DriveSlot* s = slot(pdrv);
  return s ? s->drv->disk_ioctl(s->lun, cmd, buff) : RES_PARERR;
}
