// FAT12/16/32 file system for one volume on 512-byte sectors, 8.3 names.
//
// Memory: the volume's sector window (FAT and directory sectors) and one data
// sector per open file; nothing else is buffered.
//
// Write order keeps the volume consistent across a power cut at any sector
// write: a new cluster is marked end-of-chain before it is linked; file data
// and FAT sectors reach the card before the directory entry that makes them
// part of the file; a truncated or deleted file's entry is written before its
// clusters are freed. What a cut can leave behind is unreferenced clusters or
// a chain longer than the recorded size, never a chain through free or
// foreign clusters.
#include <string.h>

#include "diskio.h"
#include "ff.h"

namespace {

constexpr UINT kSS = FF_MAX_SS;
constexpr UINT kDirEntry = 32;
constexpr UINT kEntriesPerSector = kSS / kDirEntry;
constexpr DWORD kMaxDirEntries = 65536;  // a directory never exceeds 2 MB
constexpr DWORD kUnknown = 0xFFFFFFFF;
constexpr LBA_t kNoSector = 0xFFFFFFFF;

constexpr BYTE FS_FAT12 = 1, FS_FAT16 = 2, FS_FAT32 = 3;

constexpr BYTE AM_RDO = 0x01, AM_VOL = 0x08, AM_LFN = 0x0F, AM_DIR = 0x10, AM_ARC = 0x20;
constexpr BYTE kDeleted = 0xE5;

// Directory entry layout.
constexpr UINT DIR_Attr = 11, DIR_NTres = 12, DIR_CrtTime = 14, DIR_LstAccDate = 18, DIR_FstClusHI = 20,
               DIR_WrtTime = 22, DIR_FstClusLO = 26, DIR_FileSize = 28;

// File state bits beside the FA_ mode bits.
constexpr BYTE FA_MODIFIED = 0x40;  // size or chain changed since the last sync
constexpr BYTE FA_DIRTY = 0x80;     // buf holds unwritten data

WORD ld16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
DWORD ld32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}
void st16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
void st32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

FATFS* g_fs;
WORD g_mount_gen;

// Open files, one slot per file object, so that a file is never written
// through two objects and never deleted while open. The slot names its
// object, so f_open can release a slot an object still holds without
// reading the object (which the caller may not have initialised).
struct OpenFile {
  FATFS* fs;
  const FIL* owner;
  LBA_t dir_sect;
  WORD dir_index;
  BYTE writer;
};
OpenFile g_open[FF_FS_LOCK];

/* ---- Sector window ------------------------------------------------------ */

FRESULT sync_window(FATFS* fs) {
  if (!fs->wflag) return FR_OK;
  LBA_t s = fs->winsect;
  if (disk_write(fs->pdrv, fs->win, s, 1) != RES_OK) return FR_DISK_ERR;
  fs->wflag = 0;
  if (s >= fs->fatbase && s < fs->fatbase + fs->fsize) {
    for (BYTE n = 1; n < fs->n_fats; ++n)
      if (disk_write(fs->pdrv, fs->win, s + n * fs->fsize, 1) != RES_OK) return FR_DISK_ERR;
  }
  return FR_OK;
}

FRESULT move_window(FATFS* fs, LBA_t s) {
  if (s == fs->winsect) return FR_OK;
  FRESULT res = sync_window(fs);
  if (res != FR_OK) return res;
  if (disk_read(fs->pdrv, fs->win, s, 1) != RES_OK) {
    fs->winsect = kNoSector;
    return FR_DISK_ERR;
  }
  fs->winsect = s;
  return FR_OK;
}

// Writes the window, the free-space record (FAT32) and asks the card to
// finish its writes.
FRESULT sync_fs(FATFS* fs) {
  FRESULT res = sync_window(fs);
  if (res != FR_OK) return res;
  if (fs->fs_type == FS_FAT32 && fs->fsi_flag && fs->fsi_sect) {
    memset(fs->win, 0, kSS);
    st32(fs->win + 0, 0x41615252);
    st32(fs->win + 484, 0x61417272);
    st32(fs->win + 488, fs->free_clst);
    st32(fs->win + 492, fs->last_clst);
    st32(fs->win + 508, 0xAA550000);
    fs->winsect = fs->fsi_sect;
    if (disk_write(fs->pdrv, fs->win, fs->fsi_sect, 1) != RES_OK) {
      fs->winsect = kNoSector;
      return FR_DISK_ERR;
    }
    fs->fsi_flag = 0;
  }
  return disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

/* ---- FAT ------------------------------------------------------------------ */

// A cluster number that names a cluster of this volume's data area.
bool valid_cluster(const FATFS* fs, DWORD clst) { return clst >= 2 && clst < fs->n_fatent; }

LBA_t clust2sect(const FATFS* fs, DWORD clst) { return fs->database + (clst - 2) * fs->csize; }

bool is_end_of_chain(const FATFS* fs, DWORD v) {
  switch (fs->fs_type) {
    case FS_FAT12: return v >= 0xFF8;
    case FS_FAT16: return v >= 0xFFF8;
    default: return v >= 0x0FFFFFF8;
  }
}

DWORD end_of_chain(const FATFS* fs) {
  switch (fs->fs_type) {
    case FS_FAT12: return 0xFFF;
    case FS_FAT16: return 0xFFFF;
    default: return 0x0FFFFFFF;
  }
}

// Reads the FAT entry of `clst` into `val`.
FRESULT get_fat(FATFS* fs, DWORD clst, DWORD* val) {
  if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
  FRESULT res;
  switch (fs->fs_type) {
    case FS_FAT12: {
      DWORD bc = clst + clst / 2;
      if ((res = move_window(fs, fs->fatbase + bc / kSS)) != FR_OK) return res;
      DWORD w = fs->win[bc % kSS];
      ++bc;
      if ((res = move_window(fs, fs->fatbase + bc / kSS)) != FR_OK) return res;
      w |= static_cast<DWORD>(fs->win[bc % kSS]) << 8;
      *val = (clst & 1) ? (w >> 4) : (w & 0xFFF);
      return FR_OK;
    }
    case FS_FAT16:
      if ((res = move_window(fs, fs->fatbase + clst / (kSS / 2))) != FR_OK) return res;
      *val = ld16(fs->win + (clst % (kSS / 2)) * 2);
      return FR_OK;
    default:
      if ((res = move_window(fs, fs->fatbase + clst / (kSS / 4))) != FR_OK) return res;
      *val = ld32(fs->win + (clst % (kSS / 4)) * 4) & 0x0FFFFFFF;
      return FR_OK;
  }
}

FRESULT put_fat(FATFS* fs, DWORD clst, DWORD val) {
  if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
  FRESULT res;
  switch (fs->fs_type) {
    case FS_FAT12: {
      DWORD bc = clst + clst / 2;
      if ((res = move_window(fs, fs->fatbase + bc / kSS)) != FR_OK) return res;
      BYTE* p = fs->win + bc % kSS;
      *p = (clst & 1) ? static_cast<BYTE>((*p & 0x0F) | ((val & 0x0F) << 4)) : static_cast<BYTE>(val);
      fs->wflag = 1;
      ++bc;
      if ((res = move_window(fs, fs->fatbase + bc / kSS)) != FR_OK) return res;
      p = fs->win + bc % kSS;
      *p = (clst & 1) ? static_cast<BYTE>(val >> 4) : static_cast<BYTE>((*p & 0xF0) | ((val >> 8) & 0x0F));
      fs->wflag = 1;
      return FR_OK;
    }
    case FS_FAT16:
      if ((res = move_window(fs, fs->fatbase + clst / (kSS / 2))) != FR_OK) return res;
      st16(fs->win + (clst % (kSS / 2)) * 2, static_cast<WORD>(val));
      fs->wflag = 1;
      return FR_OK;
    default: {
      if ((res = move_window(fs, fs->fatbase + clst / (kSS / 4))) != FR_OK) return res;
      BYTE* p = fs->win + (clst % (kSS / 4)) * 4;
      st32(p, (ld32(p) & 0xF0000000) | (val & 0x0FFFFFFF));  // top bits are reserved
      fs->wflag = 1;
      return FR_OK;
    }
  }
}

// A cluster something is stored in: its own FAT entry must say so (a link or
// the end of a chain), or the allocator would hand it out again and the new
// data would land on what is stored there.
FRESULT check_in_use(FATFS* fs, DWORD clst) {
  DWORD v;
  FRESULT res = get_fat(fs, clst, &v);
  if (res != FR_OK) return res;
  return is_end_of_chain(fs, v) || (v >= 2 && v < fs->n_fatent) ? FR_OK : FR_INT_ERR;
}

// Follows the chain one step; *next is 0 at the end of the chain. A link to a
// free, reserved or out-of-range cluster is a damaged volume, and so is a
// link to a cluster whose own entry calls it free: every walk (a file's, a
// directory's) checks where it steps before it reads or writes there.
FRESULT next_cluster(FATFS* fs, DWORD clst, DWORD* next) {
  DWORD v;
  FRESULT res = get_fat(fs, clst, &v);
  if (res != FR_OK) return res;
  if (is_end_of_chain(fs, v)) {
    *next = 0;
    return FR_OK;
  }
  if (v < 2 || v >= fs->n_fatent) return FR_INT_ERR;
  if ((res = check_in_use(fs, v)) != FR_OK) return res;
  *next = v;
  return FR_OK;
}

// A search that found nothing is remembered until a cluster is freed or the
// volume is mounted again, so a full card costs one scan of the FAT per
// mount, not one per write.
FRESULT find_free_cluster(FATFS* fs, DWORD hint, DWORD* out) {
  if (fs->full) return FR_DENIED;
  DWORD n = fs->n_fatent - 2;
  DWORD c = (hint >= 2 && hint < fs->n_fatent) ? hint : 1;
  for (DWORD i = 0; i < n; ++i) {
    if (++c >= fs->n_fatent) c = 2;
    DWORD v;
    FRESULT res = get_fat(fs, c, &v);
    if (res != FR_OK) return res;
    if (v == 0) {
      *out = c;
      return FR_OK;
    }
  }
  fs->full = 1;
  if (fs->free_clst != 0) {
    fs->free_clst = 0;
    fs->fsi_flag = 1;
  }
  return FR_DENIED;  // volume full
}

// Marks `c` as the end of a chain, then links it behind `prev` (if any).
FRESULT link_cluster(FATFS* fs, DWORD prev, DWORD c) {
  FRESULT res = put_fat(fs, c, end_of_chain(fs));
  if (res == FR_OK && prev) res = put_fat(fs, prev, c);
  if (res != FR_OK) return res;
  fs->last_clst = c;
  if (fs->free_clst != kUnknown && fs->free_clst > 0) --fs->free_clst;
  fs->fsi_flag = 1;
  return FR_OK;
}

FRESULT create_chain(FATFS* fs, DWORD prev, DWORD* out) {
  FRESULT res = find_free_cluster(fs, prev ? prev : fs->last_clst, out);
  if (res == FR_OK) res = link_cluster(fs, prev, *out);
  return res;
}

// Forgets every walk place: the chains they lie on may change.
void forget_walks(FATFS* fs) {
  for (auto& w : fs->walk) w.sclust = 0;
}

FRESULT remove_chain(FATFS* fs, DWORD clst) {
  // Before the first entry changes, so that a failure part way leaves no
  // place on a half-freed chain.
  if (clst) forget_walks(fs);
  DWORD count = 0;
  while (clst) {
    if (++count > fs->n_fatent) return FR_INT_ERR;  // a loop in the chain
    DWORD next;
    FRESULT res = next_cluster(fs, clst, &next);
    if (res != FR_OK) return res;
    if ((res = put_fat(fs, clst, 0)) != FR_OK) return res;
    fs->full = 0;
    if (fs->free_clst != kUnknown && fs->free_clst < fs->n_fatent - 2) ++fs->free_clst;
    fs->fsi_flag = 1;
    clst = next;
  }
  return FR_OK;
}

/* ---- Mounting ------------------------------------------------------------- */

// 0: a FAT boot sector, 1: signed but not FAT (perhaps a partition table),
// 2: unsigned, 3: disk error.
int check_boot(FATFS* fs, LBA_t sect) {
  fs->wflag = 0;
  fs->winsect = kNoSector;
  if (move_window(fs, sect) != FR_OK) return 3;
  const BYTE* b = fs->win;
  if (ld16(b + 510) != 0xAA55) return 2;
  bool jump = b[0] == 0xEB || b[0] == 0xE9 || b[0] == 0xE8;
  BYTE spc = b[13];
  bool bpb = ld16(b + 11) == kSS && spc != 0 && (spc & (spc - 1)) == 0 && ld16(b + 14) != 0 &&
             (b[16] == 1 || b[16] == 2);
  return (jump && bpb) ? 0 : 1;
}

FRESULT load_volume(FATFS* fs) {
  LBA_t base = 0;
  int r = check_boot(fs, 0);
  if (r == 1) {
    // A partition table: take the first partition holding a FAT volume.
    BYTE table[64];
    memcpy(table, fs->win + 446, sizeof table);
    r = 2;
    for (int i = 0; i < 4 && r != 0; ++i) {
      const BYTE* e = table + 16 * i;
      LBA_t start = ld32(e + 8);
      if (e[4] == 0 || start == 0) continue;
      r = check_boot(fs, start);
      if (r == 0) base = start;
      if (r == 3) return FR_DISK_ERR;
    }
  }
  if (r == 3) return FR_DISK_ERR;
  if (r != 0) return FR_NO_FILESYSTEM;

  const BYTE* b = fs->win;
  DWORD fatsz = ld16(b + 22);
  if (fatsz == 0) fatsz = ld32(b + 36);
  DWORD tsect = ld16(b + 19);
  if (tsect == 0) tsect = ld32(b + 32);
  WORD nrsv = ld16(b + 14);
  WORD nroot = ld16(b + 17);
  BYTE nfats = b[16];
  BYTE csize = b[13];
  if (fatsz == 0 || nroot % kEntriesPerSector) return FR_NO_FILESYSTEM;
  // The layout is checked in 64 bits: every area must lie inside the volume
  // and the volume inside the 32-bit sector space.
  uint64_t sysect64 = uint64_t{nrsv} + uint64_t{fatsz} * nfats + nroot / kEntriesPerSector;
  if (sysect64 >= tsect || uint64_t{base} + tsect > 0xFFFFFFFFu) return FR_NO_FILESYSTEM;
  DWORD sysect = static_cast<DWORD>(sysect64);
  DWORD nclst = (tsect - sysect) / csize;
  if (nclst == 0 || nclst > 0x0FFFFFF5) return FR_NO_FILESYSTEM;
  BYTE type = nclst < 4085 ? FS_FAT12 : nclst < 65525 ? FS_FAT16 : FS_FAT32;

  fs->n_fatent = nclst + 2;
  fs->csize = csize;
  fs->n_fats = nfats;
  fs->fsize = fatsz;
  fs->n_rootdir = nroot;
  fs->volbase = base;
  fs->fatbase = base + nrsv;
  fs->database = base + sysect;
  fs->fsi_sect = 0;
  uint64_t need;  // bytes of FAT the clusters need
  if (type == FS_FAT32) {
    if (nroot != 0 || ld16(b + 42) != 0) return FR_NO_FILESYSTEM;  // unknown FAT32 version
    fs->dirbase = ld32(b + 44);
    if (fs->dirbase < 2 || fs->dirbase >= fs->n_fatent) return FR_NO_FILESYSTEM;
    need = uint64_t{fs->n_fatent} * 4;
    WORD fsi = ld16(b + 48);
    if (fsi != 0 && fsi != 0xFFFF && fsi < nrsv) fs->fsi_sect = base + fsi;
  } else {
    if (nroot == 0) return FR_NO_FILESYSTEM;
    fs->dirbase = fs->fatbase + fatsz * nfats;
    need = type == FS_FAT16 ? uint64_t{fs->n_fatent} * 2 : (uint64_t{fs->n_fatent} * 3 + 1) / 2;
  }
  if (fatsz < (need + kSS - 1) / kSS) return FR_NO_FILESYSTEM;

  fs->free_clst = kUnknown;
  fs->last_clst = kUnknown;
  fs->fsi_flag = 0;
  fs->full = 0;
  forget_walks(fs);
  fs->walk_old = 0;
  fs->fs_type = type;  // get_fat below needs the type
  if (fs->fsi_sect) {
    if (move_window(fs, fs->fsi_sect) != FR_OK) {
      fs->fs_type = 0;
      return FR_DISK_ERR;
    }
    const BYTE* f = fs->win;
    if (ld32(f) == 0x41615252 && ld32(f + 484) == 0x61417272 && ld32(f + 508) == 0xAA550000) {
      DWORD freec = ld32(f + 488), next = ld32(f + 492);
      if (freec <= nclst) fs->free_clst = freec;
      if (next >= 2 && next < fs->n_fatent) fs->last_clst = next;
    }
  }
  if (type == FS_FAT32) {
    FRESULT res = check_in_use(fs, fs->dirbase);
    if (res != FR_OK) {
      fs->fs_type = 0;
      return res == FR_DISK_ERR ? res : FR_NO_FILESYSTEM;
    }
  }
  fs->id = ++g_mount_gen;
  return FR_OK;
}

// "0:" or no drive prefix names the one volume.
FRESULT parse_drive(const TCHAR** path) {
  const TCHAR* p = *path;
  if (!p) return FR_INVALID_NAME;
  const TCHAR* colon = strchr(p, ':');
  if (!colon) return FR_OK;
  if (colon - p != 1 || p[0] != '0') return FR_INVALID_DRIVE;
  *path = colon + 1;
  return FR_OK;
}

FRESULT mount_volume(FATFS** out, BYTE mode) {
  FATFS* fs = g_fs;
  *out = fs;
  if (!fs) return FR_NOT_ENABLED;
  bool want_write = (mode & ~FA_READ) != 0;
  if (fs->fs_type) {
    DSTATUS st = disk_status(fs->pdrv);
    if (!(st & STA_NOINIT)) {
      if (want_write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
      return FR_OK;
    }
  }
  fs->fs_type = 0;
  DSTATUS st = disk_initialize(fs->pdrv);
  if (st & STA_NOINIT) return FR_NOT_READY;
  if (want_write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
  FRESULT res = load_volume(fs);
  if (res != FR_OK) fs->fs_type = 0;
  return res;
}

/* ---- Directories ---------------------------------------------------------- */

struct Dir {
  DWORD sclust;  // first cluster; 0 = the fixed root area of FAT12/16
  DWORD clust;   // cluster holding the current entry (0 in the fixed root)
  LBA_t sect;    // sector holding the current entry
  DWORD index;   // entry number from the start of the directory
};

void dir_rewind(FATFS* fs, Dir* dp, DWORD sclust) {
  if (sclust == 0 && fs->fs_type == FS_FAT32) sclust = fs->dirbase;
  dp->sclust = sclust;
  dp->clust = sclust;
  dp->sect = sclust ? clust2sect(fs, sclust) : fs->dirbase;
  dp->index = 0;
}

BYTE* dir_entry(FATFS* fs, const Dir* dp) { return fs->win + (dp->index % kEntriesPerSector) * kDirEntry; }

FRESULT zero_cluster(FATFS* fs, DWORD clst) {
  FRESULT res = sync_window(fs);
  if (res != FR_OK) return res;
  memset(fs->win, 0, kSS);
  LBA_t s = clust2sect(fs, clst);
  for (BYTE i = 0; i < fs->csize; ++i) {
    fs->winsect = s + i;
    if (disk_write(fs->pdrv, fs->win, s + i, 1) != RES_OK) {
      fs->winsect = kNoSector;
      return FR_DISK_ERR;
    }
  }
  return FR_OK;
}

// Steps to the next entry; FR_NO_FILE at the end of the directory. With
// `stretch`, a cluster directory grows by a zeroed cluster instead.
FRESULT dir_next(FATFS* fs, Dir* dp, bool stretch) {
  DWORD i = dp->index + 1;
  if (i >= kMaxDirEntries) return stretch ? FR_DENIED : FR_NO_FILE;
  if (i % kEntriesPerSector == 0) {
    if (dp->clust == 0) {
      if (i >= fs->n_rootdir) return stretch ? FR_DENIED : FR_NO_FILE;
      ++dp->sect;
    } else if ((i / kEntriesPerSector) % fs->csize == 0) {
      DWORD next;
      FRESULT res = next_cluster(fs, dp->clust, &next);
      if (res != FR_OK) return res;
      if (next == 0) {
        if (!stretch) return FR_NO_FILE;
        // The new cluster is zeroed (an empty run of entries) before the
        // chain reaches it.
        if ((res = find_free_cluster(fs, dp->clust, &next)) != FR_OK) return res;
        if ((res = zero_cluster(fs, next)) != FR_OK) return res;
        if ((res = link_cluster(fs, dp->clust, next)) != FR_OK) return res;
      }
      dp->clust = next;
      dp->sect = clust2sect(fs, next);
    } else {
      ++dp->sect;
    }
  }
  dp->index = i;
  return FR_OK;
}

// Finds `name` (11 bytes, blank-padded) in the directory at dp. On success dp
// is at the entry and *lfn_start the first entry of its long-name run.
FRESULT dir_find(FATFS* fs, Dir* dp, const BYTE* name, DWORD* lfn_start) {
  DWORD run = kUnknown;
  for (;;) {
    FRESULT res = move_window(fs, dp->sect);
    if (res != FR_OK) return res;
    BYTE* e = dir_entry(fs, dp);
    BYTE c = e[0];
    if (c == 0) return FR_NO_FILE;
    BYTE attr = e[DIR_Attr] & 0x3F;
    if (c == kDeleted) {
      run = kUnknown;
    } else if (attr == AM_LFN) {
      if (run == kUnknown) run = dp->index;
    } else {
      if (!(attr & AM_VOL) && memcmp(e, name, 11) == 0) {
        *lfn_start = run == kUnknown ? dp->index : run;
        return FR_OK;
      }
      run = kUnknown;
    }
    res = dir_next(fs, dp, false);
    if (res != FR_OK) return res;
  }
}

// Taking the end-of-directory entry moves the end one entry on. Entries a
// card holds past the end are stale, so the next one is marked as the new end
// before it could be read as a live entry (an old, unlinked name coming back).
FRESULT move_dir_end(FATFS* fs, const Dir* dp) {
  // Stepping on may read the FAT into the window, so the window is brought
  // back to the taken entry's sector whatever the step found.
  Dir next = *dp;
  FRESULT res = dir_next(fs, &next, false);
  if (res == FR_OK) {
    if ((res = move_window(fs, next.sect)) != FR_OK) return res;
    BYTE* e = dir_entry(fs, &next);
    if (e[0] != 0) {
      e[0] = 0;
      fs->wflag = 1;
    }
  } else if (res != FR_NO_FILE) {
    return res;
  }
  return move_window(fs, dp->sect);
}

FRESULT dir_alloc(FATFS* fs, Dir* dp) {
  dir_rewind(fs, dp, dp->sclust);
  for (;;) {
    FRESULT res = move_window(fs, dp->sect);
    if (res != FR_OK) return res;
    BYTE c = dir_entry(fs, dp)[0];
    if (c == kDeleted) return FR_OK;
    if (c == 0) return move_dir_end(fs, dp);
    res = dir_next(fs, dp, true);
    if (res != FR_OK) return res;
  }
}

DWORD entry_cluster(const FATFS* fs, const BYTE* e) {
  DWORD c = ld16(e + DIR_FstClusLO);
  if (fs->fs_type == FS_FAT32) c |= static_cast<DWORD>(ld16(e + DIR_FstClusHI)) << 16;
  return c;
}

void set_entry_cluster(const FATFS* fs, BYTE* e, DWORD c) {
  st16(e + DIR_FstClusLO, static_cast<WORD>(c));
  st16(e + DIR_FstClusHI, fs->fs_type == FS_FAT32 ? static_cast<WORD>(c >> 16) : 0);
}

// One path segment into an 8.3 name. Stops at a separator or the end.
FRESULT make_sfn(const TCHAR** path, BYTE* name) {
  memset(name, ' ', 11);
  const TCHAR* p = *path;
  UINT i = 0, limit = 8;
  for (; *p && *p != '/' && *p != '\\'; ++p) {
    BYTE c = static_cast<BYTE>(*p);
    if (c == '.') {
      if (limit == 11 || i == 0) return FR_INVALID_NAME;
      i = 8;
      limit = 11;
      continue;
    }
    if (i >= limit || c < 0x20 || c == 0x7F || strchr("\"*+,:;<=>?[]|", c)) return FR_INVALID_NAME;
    if (c >= 'a' && c <= 'z') c = static_cast<BYTE>(c - 'a' + 'A');
    name[i++] = c;
  }
  if (name[0] == ' ' || (limit == 11 && i == 8)) return FR_INVALID_NAME;  // no base, or a bare dot
  if (name[0] == kDeleted) name[0] = 0x05;
  *path = p;
  return FR_OK;
}

// Walks `path` from the root. On FR_OK dp is at the entry of the last
// segment; on FR_NO_FILE dp is the directory it would go in.
FRESULT follow_path(FATFS* fs, const TCHAR* path, Dir* dp, BYTE* name, DWORD* lfn_start) {
  FRESULT res = parse_drive(&path);
  if (res != FR_OK) return res;
  while (*path == '/' || *path == '\\') ++path;
  dir_rewind(fs, dp, 0);
  if (!*path) return FR_INVALID_NAME;
  for (;;) {
    if ((res = make_sfn(&path, name)) != FR_OK) return res;
    while (*path == '/' || *path == '\\') ++path;
    bool last = *path == 0;
    res = dir_find(fs, dp, name, lfn_start);
    if (res == FR_NO_FILE) return last ? FR_NO_FILE : FR_NO_PATH;
    if (res != FR_OK || last) return res;
    const BYTE* e = dir_entry(fs, dp);
    if (!(e[DIR_Attr] & AM_DIR)) return FR_NO_PATH;
    DWORD c = entry_cluster(fs, e);  // 0: the root, as ".." names it
    if (c != 0 && !valid_cluster(fs, c)) return FR_INT_ERR;
    if (c != 0 && (res = check_in_use(fs, c)) != FR_OK) return res;
    dir_rewind(fs, dp, c);
  }
}

/* ---- Open-file table ------------------------------------------------------ */

FRESULT lock_file(FATFS* fs, const FIL* owner, LBA_t sect, WORD index, bool write, BYTE* slot) {
  int free_slot = -1;
  for (int i = 0; i < FF_FS_LOCK; ++i) {
    OpenFile& o = g_open[i];
    if (o.fs == fs && o.dir_sect == sect && o.dir_index == index && (o.writer || write)) return FR_LOCKED;
    if (!o.fs && free_slot < 0) free_slot = i;
  }
  if (free_slot < 0) return FR_TOO_MANY_OPEN_FILES;
  g_open[free_slot] = {fs, owner, sect, index, static_cast<BYTE>(write ? 1 : 0)};
  *slot = static_cast<BYTE>(free_slot + 1);
  return FR_OK;
}

// An object reopened without a close gives up what it held.
void release_owner(const FIL* owner) {
  for (OpenFile& o : g_open)
    if (o.fs && o.owner == owner) o = {};
}

bool is_open(FATFS* fs, LBA_t sect, WORD index) {
  for (const OpenFile& o : g_open)
    if (o.fs == fs && o.dir_sect == sect && o.dir_index == index) return true;
  return false;
}

/* ---- Files ---------------------------------------------------------------- */

FRESULT validate(FIL* fp) {
  if (!fp || !fp->fs || !fp->fs->fs_type || fp->id != fp->fs->id || fp->fs != g_fs) return FR_INVALID_OBJECT;
  if (disk_status(fp->fs->pdrv) & STA_NOINIT) return FR_NOT_READY;
  return FR_OK;
}

// An open file whose earlier operation did not fail: the first check of
// every operation that reads or changes it.
FRESULT check_open(FIL* fp) {
  FRESULT res = validate(fp);
  if (res != FR_OK) return res;
  return static_cast<FRESULT>(fp->err);
}

// The common start of f_read and f_write.
FRESULT begin_transfer(FIL* fp, const void* buff, UINT n, UINT* count, BYTE access) {
  *count = 0;
  FRESULT res = check_open(fp);
  if (res != FR_OK) return res;
  if (!(fp->flag & access)) return FR_DENIED;
  if (!buff && n) return FR_INVALID_PARAMETER;
  return FR_OK;
}

FRESULT flush_buf(FIL* fp) {
  if (!(fp->flag & FA_DIRTY)) return FR_OK;
  if (disk_write(fp->fs->pdrv, fp->buf, fp->sect, 1) != RES_OK) return FR_DISK_ERR;
  fp->flag &= static_cast<BYTE>(~FA_DIRTY);
  return FR_OK;
}

FRESULT load_buf(FIL* fp, LBA_t sect, bool need_read) {
  if (fp->sect == sect) return FR_OK;
  FRESULT res = flush_buf(fp);
  if (res != FR_OK) return res;
  if (need_read && disk_read(fp->fs->pdrv, fp->buf, sect, 1) != RES_OK) {
    fp->sect = 0;
    return FR_DISK_ERR;
  }
  fp->sect = sect;
  return FR_OK;
}

// The sector holding byte fptr; with `grow`, clusters are added at the end.
FRESULT locate(FIL* fp, bool grow, LBA_t* sect) {
  FATFS* fs = fp->fs;
  DWORD k = fp->fptr / (static_cast<DWORD>(fs->csize) * kSS);
  FRESULT res;
  if (fp->sclust == 0) {
    if (!grow) return FR_INT_ERR;
    DWORD c;
    if ((res = create_chain(fs, 0, &c)) != FR_OK) return res;
    fp->sclust = c;
    fp->clust = c;
    fp->clidx = 0;
    fp->mark = c;
    fp->flag |= FA_MODIFIED;
  }
  DWORD prev = 0;  // the cluster before fp->clust, when known
  // The walk starts at the nearest known place at or before cluster k: the
  // file's own, or a remembered place on its chain (or the cluster before
  // one, when k is just before it).
  if (fp->clust == 0 || fp->clidx > k) {
    fp->clust = fp->sclust;
    fp->clidx = 0;
    fp->mark = fp->clust;
  }
  int from = -1;  // the remembered place the walk starts at
  for (int i = 0; i < 2; ++i) {
    const auto& w = fs->walk[i];
    if (w.sclust != fp->sclust) continue;
    DWORD idx, cl;
    if (w.clidx <= k) {
      idx = w.clidx;
      cl = w.clust;
    } else if (w.clidx == k + 1 && w.prev != 0) {
      idx = k;
      cl = w.prev;
    } else {
      continue;
    }
    if (idx > fp->clidx || (idx == fp->clidx && from < 0)) {
      fp->clust = cl;
      fp->clidx = idx;
      fp->mark = cl;
      from = i;
    }
  }
  while (fp->clidx < k) {
    DWORD next;
    if ((res = next_cluster(fs, fp->clust, &next)) != FR_OK) return res;
    if (next == 0) {
      if (!grow) return FR_INT_ERR;  // the chain is shorter than the size says
      if ((res = create_chain(fs, fp->clust, &next)) != FR_OK) return res;
      fp->flag |= FA_MODIFIED;
    }
    // A chain that leads back into itself would have the file's new data
    // overwrite its old: the cluster at every power-of-two position is
    // remembered, and meeting it again ends the walk (a loop is found within
    // twice its length and start).
    if (next == fp->mark) return FR_INT_ERR;
    prev = fp->clust;
    fp->clust = next;
    ++fp->clidx;
    if ((fp->clidx & (fp->clidx - 1)) == 0) fp->mark = next;
  }
  // The place the walk started from moves to where it ended; a walk from
  // elsewhere replaces the place of the same cluster, or the older one.
  int slot = from;
  for (int i = 0; i < 2 && slot < 0; ++i)
    if (fs->walk[i].sclust == fp->sclust && fs->walk[i].clidx == fp->clidx) slot = i;
  if (slot < 0) slot = fs->walk_old;
  auto& w = fs->walk[slot];
  if (prev == 0 && w.sclust == fp->sclust && w.clidx == fp->clidx) prev = w.prev;
  w.sclust = fp->sclust;
  w.clidx = fp->clidx;
  w.clust = fp->clust;
  w.prev = prev;
  fs->walk_old = static_cast<BYTE>(slot ^ 1);
  *sect = clust2sect(fs, fp->clust) + (fp->fptr / kSS) % fs->csize;
  return FR_OK;
}

FRESULT latch(FIL* fp, FRESULT res) {
  if (res == FR_DISK_ERR || res == FR_INT_ERR) fp->err = static_cast<BYTE>(res);
  return res;
}

}  // namespace

FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
  const TCHAR* p = path ? path : "";
  FRESULT res = parse_drive(&p);
  if (res != FR_OK) return res;
  if (g_fs) {
    for (OpenFile& o : g_open)
      if (o.fs == g_fs) o = {};
    g_fs->fs_type = 0;
  }
  g_fs = fs;
  if (!fs) return FR_OK;
  fs->fs_type = 0;
  fs->pdrv = 0;
  fs->wflag = 0;
  fs->winsect = kNoSector;
  if (opt != 1) return FR_OK;  // mounted by the first file operation
  FATFS* m;
  return mount_volume(&m, 0);
}

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
  if (!fp) return FR_INVALID_OBJECT;
  release_owner(fp);
  fp->fs = nullptr;
  fp->lock = 0;
  mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW;
  FATFS* fs;
  FRESULT res = mount_volume(&fs, mode);
  if (res != FR_OK) return res;
  Dir dir;
  BYTE name[11];
  DWORD lfn_start;
  res = follow_path(fs, path, &dir, name, &lfn_start);
  bool creating = (mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW)) != 0;
  bool changed = false;
  if (creating) {
    if (res == FR_NO_FILE) {
      if ((res = dir_alloc(fs, &dir)) != FR_OK) return res;
      BYTE* e = dir_entry(fs, &dir);
      memset(e, 0, kDirEntry);
      memcpy(e, name, 11);
      e[DIR_Attr] = AM_ARC;
      DWORD t = get_fattime();
      st32(e + DIR_CrtTime, t);
      st32(e + DIR_WrtTime, t);
      st16(e + DIR_LstAccDate, static_cast<WORD>(t >> 16));
      fs->wflag = 1;
      changed = true;
    } else if (res == FR_OK) {
      BYTE* e = dir_entry(fs, &dir);
      if (e[DIR_Attr] & (AM_RDO | AM_DIR)) return FR_DENIED;
      if (mode & FA_CREATE_NEW) return FR_EXIST;
      if (mode & FA_CREATE_ALWAYS) {
        if (is_open(fs, dir.sect, static_cast<WORD>(dir.index % kEntriesPerSector))) return FR_LOCKED;
        // The entry lets go of the chain on the card before the chain is freed.
        DWORD cl = entry_cluster(fs, e);
        if (cl != 0 && !valid_cluster(fs, cl)) return FR_INT_ERR;
        set_entry_cluster(fs, e, 0);
        st32(e + DIR_FileSize, 0);
        st32(e + DIR_WrtTime, get_fattime());
        e[DIR_Attr] |= AM_ARC;
        fs->wflag = 1;
        if ((res = sync_window(fs)) != FR_OK) return res;
        if (cl) {
          if ((res = remove_chain(fs, cl)) != FR_OK) return res;
          fs->last_clst = cl - 1;
        }
        changed = true;
      }
    } else {
      return res;
    }
  } else {
    if (res != FR_OK) return res;
    const BYTE* e = dir_entry(fs, &dir);
    if (e[DIR_Attr] & AM_DIR) return FR_NO_FILE;
    if ((mode & FA_WRITE) && (e[DIR_Attr] & AM_RDO)) return FR_DENIED;
  }
  if ((res = move_window(fs, dir.sect)) != FR_OK) return res;
  const BYTE* e = dir_entry(fs, &dir);
  BYTE slot;
  WORD index = static_cast<WORD>(dir.index % kEntriesPerSector);
  // An entry naming no cluster of the volume, or data without a cluster, is
  // refused before anything reads or writes through it.
  DWORD sclust = entry_cluster(fs, e);
  FSIZE_t fsize = ld32(e + DIR_FileSize);
  if (sclust != 0 ? !valid_cluster(fs, sclust) : fsize != 0) return FR_INT_ERR;
  if (sclust != 0 && (res = check_in_use(fs, sclust)) != FR_OK) return res;
  if ((res = lock_file(fs, fp, dir.sect, index, (mode & ~FA_READ) != 0, &slot)) != FR_OK) return res;
  fp->sclust = sclust;
  fp->fsize = fsize;
  fp->dir_sect = dir.sect;
  fp->dir_index = index;
  fp->lock = slot;
  fp->fptr = 0;
  fp->clust = 0;
  fp->clidx = 0;
  fp->sect = 0;
  fp->err = 0;
  fp->flag = static_cast<BYTE>((mode & (FA_READ | FA_WRITE)) | (changed ? FA_MODIFIED : 0));
  fp->id = fs->id;
  fp->fs = fs;
  return FR_OK;
}

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
  UINT dummy;
  if (!br) br = &dummy;
  FRESULT res = begin_transfer(fp, buff, btr, br, FA_READ);
  if (res != FR_OK) return res;
  BYTE* out = static_cast<BYTE*>(buff);
  FSIZE_t remain = fp->fsize - fp->fptr;
  if (btr > remain) btr = static_cast<UINT>(remain);
  while (btr) {
    LBA_t sect;
    if ((res = locate(fp, false, &sect)) != FR_OK) return latch(fp, res);
    if ((res = load_buf(fp, sect, true)) != FR_OK) return latch(fp, res);
    UINT ofs = fp->fptr % kSS;
    UINT n = kSS - ofs;
    if (n > btr) n = btr;
    memcpy(out, fp->buf + ofs, n);
    out += n;
    fp->fptr += n;
    *br += n;
    btr -= n;
  }
  return FR_OK;
}

FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
  UINT dummy;
  if (!bw) bw = &dummy;
  FRESULT res = begin_transfer(fp, buff, btw, bw, FA_WRITE);
  if (res != FR_OK) return res;
  const BYTE* in = static_cast<const BYTE*>(buff);
  if (btw > 0xFFFFFFFFu - fp->fptr) btw = static_cast<UINT>(0xFFFFFFFFu - fp->fptr);  // 4 GB file limit
  while (btw) {
    LBA_t sect;
    res = locate(fp, true, &sect);
    if (res == FR_DENIED) return res;  // volume full: what was written stays
    if (res != FR_OK) return latch(fp, res);
    UINT ofs = fp->fptr % kSS;
    UINT n = kSS - ofs;
    if (n > btw) n = btw;
    // Bytes of the sector outside this piece that belong to the file must
    // come from the card first.
    bool need_read = ofs != 0 || (n < kSS && fp->fptr + n < fp->fsize);
    if ((res = load_buf(fp, sect, need_read)) != FR_OK) return latch(fp, res);
    memcpy(fp->buf + ofs, in, n);
    fp->flag |= FA_DIRTY | FA_MODIFIED;
    in += n;
    fp->fptr += n;
    if (fp->fptr > fp->fsize) fp->fsize = fp->fptr;
    *bw += n;
    btw -= n;
  }
  return FR_OK;
}

FRESULT f_lseek(FIL* fp, FSIZE_t ofs) {
  FRESULT res = check_open(fp);
  if (res != FR_OK) return res;
  // Positions past the end stop at the end: the file is never grown with
  // undefined contents.
  fp->fptr = ofs > fp->fsize ? fp->fsize : ofs;
  return FR_OK;
}

FRESULT f_sync(FIL* fp) {
  FRESULT res = check_open(fp);
  if (res != FR_OK) return res;
  if (!(fp->flag & FA_MODIFIED)) return FR_OK;
  FATFS* fs = fp->fs;
  // Data, then the FAT, then the entry that makes them part of the file.
  if ((res = flush_buf(fp)) != FR_OK) return latch(fp, res);
  if ((res = sync_window(fs)) != FR_OK) return latch(fp, res);
  if ((res = move_window(fs, fp->dir_sect)) != FR_OK) return latch(fp, res);
  BYTE* e = fs->win + fp->dir_index * kDirEntry;
  e[DIR_Attr] |= AM_ARC;
  set_entry_cluster(fs, e, fp->sclust);
  st32(e + DIR_FileSize, fp->fsize);
  DWORD t = get_fattime();
  st32(e + DIR_WrtTime, t);
  st16(e + DIR_LstAccDate, static_cast<WORD>(t >> 16));
  e[DIR_NTres] = 0;
  fs->wflag = 1;
  if ((res = sync_fs(fs)) != FR_OK) return latch(fp, res);
  fp->flag &= static_cast<BYTE>(~FA_MODIFIED);
  return FR_OK;
}

FRESULT f_close(FIL* fp) {
  FRESULT res = f_sync(fp);
  if (res == FR_INVALID_OBJECT) return res;
  // The object is released even when the card failed, so a dead card never
  // leaves the open-file table full.
  release_owner(fp);
  fp->lock = 0;
  fp->fs = nullptr;
  return res;
}

FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
  FRESULT res = parse_drive(&path);
  FATFS* fs = nullptr;
  if (res == FR_OK) res = mount_volume(&fs, FA_READ);
  if (res != FR_OK) return res;
  if (fs->free_clst == kUnknown) {
    // Counted once from the FAT; the allocator keeps the count from then on.
    DWORD n = 0;
    for (DWORD c = 2; c < fs->n_fatent; ++c) {
      DWORD v;
      if ((res = get_fat(fs, c, &v)) != FR_OK) return res;
      if (v == 0) ++n;
    }
    fs->free_clst = n;
  }
  *nclst = fs->free_clst;
  if (fatfs) *fatfs = fs;
  return FR_OK;
}

FRESULT f_unlink(const TCHAR* path) {
  FATFS* fs;
  FRESULT res = mount_volume(&fs, FA_WRITE);
  if (res != FR_OK) return res;
  Dir dir;
  BYTE name[11];
  DWORD lfn_start;
  if ((res = follow_path(fs, path, &dir, name, &lfn_start)) != FR_OK) return res;
  BYTE* e = dir_entry(fs, &dir);
  if (e[DIR_Attr] & (AM_RDO | AM_DIR)) return FR_DENIED;
  if (is_open(fs, dir.sect, static_cast<WORD>(dir.index % kEntriesPerSector))) return FR_LOCKED;
  DWORD cl = entry_cluster(fs, e);
  if (cl != 0 && !valid_cluster(fs, cl)) return FR_INT_ERR;
  DWORD last = dir.index;
  // The entry and its long-name parts go first, then the chain.
  Dir d;
  dir_rewind(fs, &d, dir.sclust);
  while (d.index < lfn_start)
    if ((res = dir_next(fs, &d, false)) != FR_OK) return res;
  for (;;) {
    if ((res = move_window(fs, d.sect)) != FR_OK) return res;
    dir_entry(fs, &d)[0] = kDeleted;
    fs->wflag = 1;
    if (d.index == last) break;
    if ((res = dir_next(fs, &d, false)) != FR_OK) return res;
  }
  if ((res = sync_window(fs)) != FR_OK) return res;
  if (cl && (res = remove_chain(fs, cl)) != FR_OK) return res;
  return sync_fs(fs);
}

// Renames within one directory (a move to another is refused). The entry
// keeps its data, size and time stamps; a long name it had goes with the
// old name, since this layer writes 8.3 names only.
FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new) {
  FATFS* fs;
  FRESULT res = mount_volume(&fs, FA_WRITE);
  if (res != FR_OK) return res;
  Dir dir, target;
  BYTE name[11], new_name[11];
  DWORD lfn_start, unused;
  if ((res = follow_path(fs, path_old, &dir, name, &lfn_start)) != FR_OK) return res;
  if (is_open(fs, dir.sect, static_cast<WORD>(dir.index % kEntriesPerSector))) return FR_LOCKED;
  res = follow_path(fs, path_new, &target, new_name, &unused);
  if (res == FR_OK) return FR_EXIST;
  if (res != FR_NO_FILE) return res;
  if (target.sclust != dir.sclust) return FR_INVALID_NAME;
  Dir d;
  dir_rewind(fs, &d, dir.sclust);
  for (;;) {
    if ((res = move_window(fs, d.sect)) != FR_OK) return res;
    BYTE* e = dir_entry(fs, &d);
    if (d.index == dir.index) {
      memcpy(e, new_name, 11);
      fs->wflag = 1;
      break;
    }
    if (d.index >= lfn_start) {
      e[0] = kDeleted;
      fs->wflag = 1;
    }
    if ((res = dir_next(fs, &d, false)) != FR_OK) return res;
  }
  if ((res = sync_window(fs)) != FR_OK) return res;
  return sync_fs(fs);
}
