// FAT file system interface used by the board: one volume, 512-byte sectors,
// 8.3 names. The operations and result codes follow the FatFs conventions
// the firmware is written against.
#pragma once

#include <stdint.h>

#include "ffconf.h"

typedef unsigned int UINT;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t LBA_t;
typedef DWORD FSIZE_t;
typedef char TCHAR;

typedef enum {
  FR_OK = 0,
  FR_DISK_ERR,
  FR_INT_ERR,
  FR_NOT_READY,
  FR_NO_FILE,
  FR_NO_PATH,
  FR_INVALID_NAME,
  FR_DENIED,
  FR_EXIST,
  FR_INVALID_OBJECT,
  FR_WRITE_PROTECTED,
  FR_INVALID_DRIVE,
  FR_NOT_ENABLED,
  FR_NO_FILESYSTEM,
  FR_MKFS_ABORTED,
  FR_TIMEOUT,
  FR_LOCKED,
  FR_NOT_ENOUGH_CORE,
  FR_TOO_MANY_OPEN_FILES,
  FR_INVALID_PARAMETER
} FRESULT;

#define FA_READ 0x01
#define FA_WRITE 0x02
#define FA_OPEN_EXISTING 0x00
#define FA_CREATE_NEW 0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS 0x10
#define FA_OPEN_APPEND 0x30

// A mounted volume: geometry and one sector window shared by the FAT and
// the directories.
typedef struct {
  BYTE fs_type;   // 0 = not mounted, 1 = FAT12, 2 = FAT16, 3 = FAT32
  BYTE pdrv;      // drive number of the disk layer
  BYTE n_fats;
  BYTE wflag;     // the window holds unwritten changes
  BYTE fsi_flag;  // free count / next-free hint changed since the last sync
  BYTE csize;     // sectors per cluster
  BYTE full;      // a search for a free cluster found none since the mount
  BYTE walk_old;  // the walk place used least recently
  WORD id;        // mount generation, to spot stale file objects
  WORD n_rootdir; // entries of the fixed root directory (FAT12/16)
  DWORD last_clst;  // where the next free-cluster search starts
  DWORD free_clst;  // free clusters, 0xFFFFFFFF when unknown
  // Where the last two walks along files' chains ended (chain start, cluster
  // number within the file, that cluster and the one before it; 0 when not
  // known), so reopening a long file to append, or to read a record near its
  // end or near where the last read was, does not walk its chain from the
  // start each time: one place follows the appends, the other the reads far
  // behind them. Chains only grow at their ends, so a place stays true until
  // a chain is freed.
  struct {
    DWORD sclust, clidx, clust, prev;
  } walk[2];
  DWORD n_fatent;   // clusters + 2
  DWORD fsize;      // sectors per FAT
  LBA_t volbase, fatbase, dirbase, database, fsi_sect;
  LBA_t winsect;
  BYTE win[FF_MAX_SS];
} FATFS;

// An open file: position, chain and one sector buffer of its own.
typedef struct {
  FATFS* fs;
  WORD id;
  BYTE flag;      // open mode and state bits
  BYTE err;       // latched error: nothing more is done after a disk error
  FSIZE_t fptr;
  FSIZE_t fsize;
  DWORD sclust;   // first cluster, 0 for an empty file
  DWORD clust;    // cluster number `clidx` of the chain (0 = not known yet)
  DWORD clidx;
  DWORD mark;     // cluster at the last power-of-two position, to find a loop
  LBA_t sect;     // sector held in buf, 0 = none
  LBA_t dir_sect; // where the directory entry lives
  WORD dir_index; // entry number within that sector
  BYTE lock;      // slot in the open-file table + 1
  BYTE buf[FF_MAX_SS];
} FIL;

FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt);
FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
FRESULT f_close(FIL* fp);
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
FRESULT f_lseek(FIL* fp, FSIZE_t ofs);
FRESULT f_sync(FIL* fp);
FRESULT f_unlink(const TCHAR* path);
FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new);
// Free clusters of the volume (counted from the FAT the first time).
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);

#define f_size(fp) ((fp)->fsize)
#define f_tell(fp) ((fp)->fptr)

// Supplied by the application: the time stamp of written files.
DWORD get_fattime(void);
