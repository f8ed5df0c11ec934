#include "ram_disk.h"

#include <cstring>

#include "diskio.h"
#include "ff.h"

namespace fat_test {

namespace {
RamDisk* attached = nullptr;
}

void attach(RamDisk* disk) { attached = disk; }

bool RamDisk::read(uint32_t sector, uint8_t* out) const {
  if (sector >= sectors_) return false;
  if (auto it = written_.find(sector); it != written_.end()) {
    std::memcpy(out, it->second.data(), kSector);
  } else if (static_cast<uint64_t>(sector + 1) * kSector <= base_.size()) {
    std::memcpy(out, base_.data() + static_cast<size_t>(sector) * kSector, kSector);
  } else {
    std::memset(out, 0, kSector);
  }
  return true;
}

bool RamDisk::write(uint32_t sector, const uint8_t* in) {
  if (power_lost_ || sector >= sectors_) return false;
  if (cut_after && writes_ >= *cut_after) {
    power_lost_ = true;
    return false;
  }
  if (on_write) on_write(sector, in);
  std::memcpy(written_[sector].data(), in, kSector);
  ++writes_;
  return true;
}

std::vector<uint8_t> RamDisk::contents() const {
  std::vector<uint8_t> out(static_cast<size_t>(sectors_) * kSector);
  for (uint32_t s = 0; s < sectors_; ++s) read(s, out.data() + static_cast<size_t>(s) * kSector);
  return out;
}

}  // namespace fat_test

using fat_test::attached;

DSTATUS disk_initialize(uint8_t pdrv) { return pdrv == 0 && attached && !attached->power_lost() ? 0 : STA_NOINIT; }

DSTATUS disk_status(uint8_t pdrv) { return disk_initialize(pdrv); }

DRESULT disk_read(uint8_t pdrv, uint8_t* buff, uint32_t sector, unsigned int count) {
  if (pdrv != 0 || !attached || attached->power_lost()) return RES_NOTRDY;
  for (unsigned i = 0; i < count; ++i)
    if (!attached->read(sector + i, buff + static_cast<size_t>(i) * fat_test::RamDisk::kSector)) return RES_ERROR;
  return RES_OK;
}

DRESULT disk_write(uint8_t pdrv, const uint8_t* buff, uint32_t sector, unsigned int count) {
  if (pdrv != 0 || !attached) return RES_NOTRDY;
  for (unsigned i = 0; i < count; ++i)
    if (!attached->write(sector + i, buff + static_cast<size_t>(i) * fat_test::RamDisk::kSector)) return RES_ERROR;
  return RES_OK;
}

DRESULT disk_ioctl(uint8_t pdrv, uint8_t cmd, void* buff) {
  if (pdrv != 0 || !attached) return RES_NOTRDY;
  switch (cmd) {
    case CTRL_SYNC: return RES_OK;
    case GET_SECTOR_COUNT: *static_cast<uint32_t*>(buff) = attached->sectors(); return RES_OK;
    case GET_SECTOR_SIZE: *static_cast<uint16_t*>(buff) = fat_test::RamDisk::kSector; return RES_OK;
    case GET_BLOCK_SIZE: *static_cast<uint32_t*>(buff) = 1; return RES_OK;
    default: return RES_PARERR;
  }
}

DWORD get_fattime(void) { return (44u << 25) | (11u << 21) | (5u << 16) | (9u << 11) | (15u << 5); }
