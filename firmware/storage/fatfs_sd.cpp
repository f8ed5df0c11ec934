// SD card block driver in SPI mode. One blocking HAL call per byte; the
// time limits run on the 10 ms down-counters Timer1 and Timer2, which the
// SysTick handler counts down.
#include "fatfs_sd.h"

#include "variables.h"

extern SPI_HandleTypeDef hspi2;

namespace {

// Ticks of 10 ms.
constexpr uint8_t kReadyWaitTicks = 50;   // card ready for a command or data
constexpr uint8_t kDataTokenTicks = 10;   // start of a read data block
constexpr uint8_t kInitTicks = 100;       // whole initialisation
// After a data block is accepted the card holds the line low while it
// programs the block; this bounds that wait like every other ready wait.
constexpr uint8_t kWriteBusyTicks = 50;
// HAL_SPI_GetState polls before a byte is given up on; the bus is idle
// between the driver's own one-byte transfers, so this is a guard only.
constexpr uint32_t kSpiReadyPolls = 100000;

constexpr uint16_t kPowerUpIdleBytes = 8192;
constexpr uint8_t kResponseBytes = 10;
constexpr uint8_t kDataResponseBytes = 65;

volatile DSTATUS Stat = STA_NOINIT;
uint8_t CardType;
uint8_t PowerFlag;

void SELECT(void) { HAL_GPIO_WritePin(SD_CS_GPIO_Port, SD_CS_Pin, GPIO_PIN_RESET); }
void DESELECT(void) { HAL_GPIO_WritePin(SD_CS_GPIO_Port, SD_CS_Pin, GPIO_PIN_SET); }

void spi_wait_ready(void) {
  for (uint32_t n = 0; n < kSpiReadyPolls && HAL_SPI_GetState(&hspi2) != HAL_SPI_STATE_READY; ++n) {
  }
}

void SPI_TxByte(uint8_t data) {
  spi_wait_ready();
  HAL_SPI_Transmit(&hspi2, &data, 1, SPI_TIMEOUT);
}

uint8_t SPI_RxByte(void) {
  uint8_t dummy = 0xFF;
  uint8_t data = 0;
  spi_wait_ready();
  HAL_SPI_TransmitReceive(&hspi2, &dummy, &data, 1, SPI_TIMEOUT);
  return data;
}

void SPI_RxBytePtr(uint8_t* buff) { *buff = SPI_RxByte(); }

uint8_t SD_ReadyWait(void) {
  Timer2 = kReadyWaitTicks;
  SPI_RxByte();
  uint8_t res;
  do {
    res = SPI_RxByte();
  } while (res != 0xFF && Timer2);
  return res;
}

void SD_PowerOn(void) {
  DESELECT();
  for (int i = 0; i < 10; ++i) SPI_TxByte(0xFF);  // 80 clocks with the card deselected
  SELECT();
  static const uint8_t kCmd0[6] = {CMD0, 0, 0, 0, 0, 0x95};
  for (uint8_t b : kCmd0) SPI_TxByte(b);
  for (uint16_t n = 0; n < kPowerUpIdleBytes && SPI_RxByte() != 0x01; ++n) {
  }
  DESELECT();
  SPI_TxByte(0xFF);
  PowerFlag = 1;
}

void SD_PowerOff(void) { PowerFlag = 0; }

uint8_t SD_CheckPower(void) { return PowerFlag; }

uint8_t SD_RxDataBlock(uint8_t* buff, unsigned int btr) {
  uint8_t token;
  Timer1 = kDataTokenTicks;
  do {
    token = SPI_RxByte();
  } while (token == 0xFF && Timer1);
  if (token != 0xFE) return 0;
  while (btr--) SPI_RxBytePtr(buff++);
  SPI_RxByte();  // CRC, not checked
  SPI_RxByte();
  return 1;
}

uint8_t SD_TxDataBlock(const uint8_t* buff, uint8_t token) {
  if (SD_ReadyWait() != 0xFF) return 0;
  SPI_TxByte(token);
  if (token == 0xFD) return 1;
  for (int i = 0; i < 512; ++i) SPI_TxByte(buff[i]);
  SPI_RxByte();  // dummy CRC
  SPI_RxByte();
  uint8_t resp = 0xFF;
  for (uint8_t i = 0; i < kDataResponseBytes; ++i) {
    resp = SPI_RxByte();
    if ((resp & 0x1F) == 0x05) break;
  }
  Timer2 = kWriteBusyTicks;
  while (SPI_RxByte() == 0 && Timer2) {
  }
  return (resp & 0x1F) == 0x05 ? 1 : 0;
}

uint8_t SD_SendCmd(uint8_t cmd, uint32_t arg) {
  if (SD_ReadyWait() != 0xFF) return 0xFF;
  SPI_TxByte(cmd);
  SPI_TxByte(static_cast<uint8_t>(arg >> 24));
  SPI_TxByte(static_cast<uint8_t>(arg >> 16));
  SPI_TxByte(static_cast<uint8_t>(arg >> 8));
  SPI_TxByte(static_cast<uint8_t>(arg));
  uint8_t crc = 0;
  if (cmd == CMD0) crc = 0x95;
  if (cmd == CMD8) crc = 0x87;
  SPI_TxByte(crc);
  if (cmd == CMD12) SPI_RxByte();  // stuff byte
  uint8_t res = 0xFF;
  for (uint8_t n = 0; n < kResponseBytes; ++n) {
    res = SPI_RxByte();
    if (!(res & 0x80)) break;
  }
  return res;
}

bool accepted(uint8_t r1) { return r1 <= 1; }

}  // namespace

DSTATUS SD_disk_initialize(uint8_t drv) {
  if (drv) return STA_NOINIT;
  if (Stat & STA_NODISK) return Stat;
  SD_PowerOn();
  SELECT();
  uint8_t type = 0;
  if (SD_SendCmd(CMD0, 0) == 1) {
    Timer1 = kInitTicks;
    if (SD_SendCmd(CMD8, 0x1AA) == 1) {
      uint8_t ocr[4];
      for (uint8_t& b : ocr) b = SPI_RxByte();
      if (ocr[2] == 0x01 && ocr[3] == 0xAA) {
        do {
          if (accepted(SD_SendCmd(CMD55, 0)) && SD_SendCmd(CMD41, 1UL << 30) == 0) break;
        } while (Timer1);
        if (Timer1 && SD_SendCmd(CMD58, 0) == 0) {
          for (uint8_t& b : ocr) b = SPI_RxByte();
          type = (ocr[0] & 0x40) ? CT_SDC : CT_SD1;
        }
      }
    } else {
      type = (accepted(SD_SendCmd(CMD55, 0)) && accepted(SD_SendCmd(CMD41, 0))) ? CT_SD1 : CT_MMC;
      do {
        if (type == CT_SD1) {
          if (accepted(SD_SendCmd(CMD55, 0)) && SD_SendCmd(CMD41, 0) == 0) break;
        } else {
          if (SD_SendCmd(CMD1, 0) == 0) break;
        }
      } while (Timer1);
      if (!Timer1 || SD_SendCmd(CMD16, 512) != 0) type = 0;
    }
  }
  CardType = type;
  DESELECT();
  SPI_RxByte();
  if (type) {
    Stat = static_cast<DSTATUS>(Stat & ~STA_NOINIT);
  } else {
    SD_PowerOff();
  }
  return Stat;
}

DSTATUS SD_disk_status(uint8_t drv) { return drv ? STA_NOINIT : Stat; }

DRESULT SD_disk_read(uint8_t pdrv, uint8_t* buff, uint32_t sector, unsigned int count) {
  if (pdrv || !count) return RES_PARERR;
  if (Stat & STA_NOINIT) return RES_NOTRDY;
  if (!(CardType & CT_SD2)) sector *= 512;
  SELECT();
  if (count == 1) {
    if (SD_SendCmd(CMD17, sector) == 0 && SD_RxDataBlock(buff, 512)) count = 0;
  } else if (SD_SendCmd(CMD18, sector) == 0) {
    do {
      if (!SD_RxDataBlock(buff, 512)) break;
      buff += 512;
    } while (--count);
    SD_SendCmd(CMD12, 0);
  }
  DESELECT();
  SPI_RxByte();
  return count ? RES_ERROR : RES_OK;
}

DRESULT SD_disk_write(uint8_t pdrv, const uint8_t* buff, uint32_t sector, unsigned int count) {
  if (pdrv || !count) return RES_PARERR;
  if (Stat & STA_NOINIT) return RES_NOTRDY;
  if (Stat & STA_PROTECT) return RES_WRPRT;
  if (!(CardType & CT_SD2)) sector *= 512;
  SELECT();
  if (count == 1) {
    if (SD_SendCmd(CMD24, sector) == 0 && SD_TxDataBlock(buff, 0xFE)) count = 0;
  } else {
    if (CardType & CT_SD1) {
      SD_SendCmd(CMD55, 0);
      SD_SendCmd(CMD23, count);
    }
    if (SD_SendCmd(CMD25, sector) == 0) {
      do {
        if (!SD_TxDataBlock(buff, 0xFC)) break;
        buff += 512;
      } while (--count);
      if (!SD_TxDataBlock(nullptr, 0xFD)) count = 1;
    }
  }
  DESELECT();
  SPI_RxByte();
  return count ? RES_ERROR : RES_OK;
}

DRESULT SD_disk_ioctl(uint8_t drv, uint8_t ctrl, void* buff) {
  if (drv) return RES_PARERR;
  uint8_t* ptr = static_cast<uint8_t*>(buff);
  if (ctrl == CTRL_POWER) {
    switch (ptr[0]) {
      case 0: SD_PowerOff(); return RES_OK;
      case 1: SD_PowerOn(); return RES_OK;
      case 2: ptr[1] = SD_CheckPower(); return RES_OK;
      default: return RES_PARERR;
    }
  }
  if (Stat & STA_NOINIT) return RES_NOTRDY;
  SELECT();
  DRESULT res = RES_ERROR;
  uint8_t csd[16];
  switch (ctrl) {
    case CTRL_SYNC:
      if (SD_ReadyWait() == 0xFF) res = RES_OK;
      break;
    case GET_SECTOR_COUNT:
      if (SD_SendCmd(CMD9, 0) == 0 && SD_RxDataBlock(csd, 16)) {
        uint32_t count;
        if ((csd[0] >> 6) == 1) {
          // The whole 22-bit size field, so cards above 32 GB report their size.
          uint32_t csize = ((static_cast<uint32_t>(csd[7] & 0x3F) << 16) | (csd[8] << 8) | csd[9]) + 1;
          count = csize >= (1UL << 22) ? 0xFFFFFFFFUL : csize << 10;
        } else {
          uint8_t n = static_cast<uint8_t>((csd[5] & 15) + ((csd[10] & 128) >> 7) + ((csd[9] & 3) << 1) + 2);
          uint32_t csize = (csd[8] >> 6) + (static_cast<uint32_t>(csd[7]) << 2) +
                           (static_cast<uint32_t>(csd[6] & 3) << 10) + 1;
          count = n >= 9 ? csize << (n - 9) : csize >> (9 - n);
        }
        uint32_t* out = static_cast<uint32_t*>(buff);
        *out = count;
        res = RES_OK;
      }
      break;
    case GET_SECTOR_SIZE:
      *static_cast<uint16_t*>(buff) = 512;
      res = RES_OK;
      break;
    case MMC_GET_CSD:
      if (SD_SendCmd(CMD9, 0) == 0 && SD_RxDataBlock(ptr, 16)) res = RES_OK;
      break;
    case MMC_GET_CID:
      if (SD_SendCmd(CMD10, 0) == 0 && SD_RxDataBlock(ptr, 16)) res = RES_OK;
      break;
    case MMC_GET_OCR:
      if (SD_SendCmd(CMD58, 0) == 0) {
        for (int n = 0; n < 4; ++n) SPI_RxBytePtr(ptr++);
        res = RES_OK;
      }
      break;
    default:
      res = RES_PARERR;
  }
  DESELECT();
  SPI_RxByte();
  return res;
}
