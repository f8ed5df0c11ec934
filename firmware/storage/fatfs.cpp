#include "fatfs.h"

#include "user_diskio.h"

uint8_t retUSER;
char USERPath[4];

void MX_FATFS_Init(void) { retUSER = FATFS_LinkDriver(&USER_Driver, USERPath); }

// Files carry no time stamp.
DWORD get_fattime(void) { return 0; }
