// The board's entry in the disk layer: the SD card driver's five functions.
#pragma once

#include "ff_gen_drv.h"

extern const Diskio_drvTypeDef USER_Driver;
