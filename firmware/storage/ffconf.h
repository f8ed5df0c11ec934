// File-system configuration of the board.
#pragma once

#define FF_VOLUMES 1
#define FF_MIN_SS 512
#define FF_MAX_SS 512
#define FF_USE_LFN 0
#define FF_CODE_PAGE 850
#define FF_FS_LOCK 2
#define FF_FS_READONLY 0
