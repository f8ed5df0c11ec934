#include "fatfs.h"

uint8_t retUSER;
char USERPath[4];

void MX_FATFS_Init(void) { retUSER = 0; }
