// The outbox on the card (format in outbox.h). Every file operation goes
// through the board's one file object and closes before it returns, so the
// data log and the outbox never hold the card at the same time. Any card
// error forgets what is known of the files: the next cycle reads them again
// (a card taken out and put back is read anew).
#include "outbox.h"

#if OUTBOX

#include <stdio.h>
#include <string.h>

#include "cJSON.h"
#include "ff.h"
#include "lcd4bit.h"
#include "variables.h"

namespace {

constexpr const char* kRingName = "OUTBOX.DAT";
constexpr const char* kCursorName = "OUTBOX.CUR";
constexpr UINT kSlotBytes = 512;
constexpr UINT kHeaderBytes = 26;    // "OBX ssssssss lll cccccccc\n"
constexpr UINT kHeaderCrcFrom = 17;  // the CRC covers the header before it
constexpr UINT kCursorBytes = 49;    // "OBC gggggggg tttttttt dddddddd ssssssss cccccccc\n"
constexpr UINT kCursorCrcFrom = 40;
static_assert(kHeaderBytes + OUTBOX_LONGEST_DOCUMENT + 1 == kSlotBytes, "a document and its header fill a slot");

struct State {
  bool ready;           // the fields below hold for the card as it is
  uint32_t slots;       // ring size, fixed when the outbox was made
  uint32_t file_slots;  // slots OUTBOX.DAT has grown to
  uint32_t head;        // number of the next document appended
  uint32_t tail;        // oldest document not yet acknowledged
  uint32_t drops;
  uint32_t generation;  // of the newest cursor copy
  WORD volume_id;       // the mount these were read from
};
State state;
char* held;
size_t held_length;

uint32_t crc32(uint32_t crc, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  while (n--) {
    crc ^= *p++;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_hex(char* out, uint32_t v) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; --i, v >>= 4) out[i] = kDigits[v & 15];
}

bool get_hex(const char* in, uint32_t* v) {
  uint32_t r = 0;
  for (int i = 0; i < 8; ++i) {
    char c = in[i];
    uint32_t d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
    if (d == 16) return false;
    r = (r << 4) | d;
  }
  *v = r;
  return true;
}

bool fail() {
  f_close(&fil);
  state.ready = false;
  return false;
}

bool read_exact(void* out, UINT n) { return f_read(&fil, out, n, &br) == FR_OK && br == n; }
bool write_exact(const void* in, UINT n) { return f_write(&fil, in, n, &bw) == FR_OK && bw == n; }

// Writes `n` bytes of padding: spaces, the last one a line end.
bool pad(UINT n) {
  static const char kSpaces[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  while (n > 1) {
    UINT k = n - 1 < sizeof kSpaces ? n - 1 : sizeof kSpaces;
    if (!write_exact(kSpaces, k)) return false;
    n -= k;
  }
  return n == 0 || write_exact("\n", 1);
}

/* ---- The cursor ----------------------------------------------------------- */

bool parse_cursor(const char* c, uint32_t* generation, State* s) {
  uint32_t crc;
  if (memcmp(c, "OBC ", 4) != 0 || c[kCursorBytes - 1] != '\n' || !get_hex(c + kCursorCrcFrom, &crc) ||
      crc != crc32(0, c, kCursorCrcFrom))
    return false;
  uint32_t slots;
  if (!get_hex(c + 4, generation) || !get_hex(c + 13, &s->tail) || !get_hex(c + 22, &s->drops) ||
      !get_hex(c + 31, &slots) || slots == 0 || slots > OUTBOX_MAX_SLOTS)
    return false;
  s->slots = slots;
  return true;
}

void format_cursor(char* c, uint32_t generation) {
  memcpy(c, "OBC ", 4);
  put_hex(c + 4, generation);
  c[12] = ' ';
  put_hex(c + 13, state.tail);
  c[21] = ' ';
  put_hex(c + 22, state.drops);
  c[30] = ' ';
  put_hex(c + 31, state.slots);
  c[39] = ' ';
  put_hex(c + kCursorCrcFrom, crc32(0, c, kCursorCrcFrom));
  c[kCursorBytes - 1] = '\n';
}

// The newer good copy of the cursor file, into state. FR_NO_FILE when there
// is none (no file, or neither copy good).
FRESULT read_cursor() {
  FRESULT res = f_open(&fil, kCursorName, FA_READ);
  if (res != FR_OK) return res;
  bool found = false;
  for (uint32_t copy = 0; copy < 2; ++copy) {
    char c[kCursorBytes];
    State s = state;
    uint32_t generation;
    if (f_lseek(&fil, copy * kSlotBytes) != FR_OK || !read_exact(c, sizeof c)) continue;
    if (!parse_cursor(c, &generation, &s) || (found && generation <= state.generation)) continue;
    state.slots = s.slots;
    state.tail = s.tail;
    state.drops = s.drops;
    state.generation = generation;
    found = true;
  }
  f_close(&fil);
  return found ? FR_OK : FR_NO_FILE;
}

// The next generation into the copy the last one is not in.
bool write_cursor() {
  char c[kCursorBytes];
  uint32_t generation = state.generation + 1;
  format_cursor(c, generation);
  if (f_open(&fil, kCursorName, FA_WRITE) != FR_OK || f_lseek(&fil, (generation & 1) * kSlotBytes) != FR_OK ||
      !write_exact(c, sizeof c) || f_close(&fil) != FR_OK)
    return fail();
  state.generation = generation;
  return true;
}

// A new outbox: the ring sized for the card, then the cursor that makes it
// count (a cut before the cursor is written leaves nothing to read).
bool create() {
  FATFS* volume = nullptr;
  DWORD free_clusters = 0;
  if (f_getfree("", &free_clusters, &volume) != FR_OK) return fail();
  uint64_t card_slots = static_cast<uint64_t>(volume->n_fatent - 2) * volume->csize * 3 / 8;
  state.slots = card_slots < OUTBOX_MAX_SLOTS ? static_cast<uint32_t>(card_slots) : OUTBOX_MAX_SLOTS;
  if (state.slots == 0) return fail();
  state.tail = state.drops = state.generation = 0;
  FRESULT res = f_unlink(kRingName);
  if (res != FR_OK && res != FR_NO_FILE) return fail();
  char c[kCursorBytes];
  format_cursor(c, 0);
  if (f_open(&fil, kCursorName, FA_WRITE | FA_CREATE_ALWAYS) != FR_OK) return fail();
  for (int copy = 0; copy < 2; ++copy)
    if (!write_exact(c, sizeof c) || !pad(kSlotBytes - kCursorBytes)) return fail();
  return f_close(&fil) == FR_OK || fail();
}

/* ---- The ring ------------------------------------------------------------- */

// Reads slot `index` of the open ring: true when it holds a whole document,
// its number in `seq`, its text into `text` (when given, `capacity` bytes).
bool read_slot(uint32_t index, uint32_t* seq, char* text = nullptr, size_t capacity = 0, size_t* length = nullptr) {
  char h[kHeaderBytes];
  if (f_lseek(&fil, index * kSlotBytes) != FR_OK || !read_exact(h, sizeof h)) return false;
  if (memcmp(h, "OBX ", 4) != 0 || h[12] != ' ' || h[16] != ' ' || h[kHeaderBytes - 1] != '\n') return false;
  uint32_t crc, n = 0;
  for (int i = 13; i < 16; ++i) {
    if (h[i] < '0' || h[i] > '9') return false;
    n = n * 10 + (h[i] - '0');
  }
  if (!get_hex(h + 4, seq) || !get_hex(h + kHeaderCrcFrom, &crc) || n == 0 || n > OUTBOX_LONGEST_DOCUMENT ||
      *seq % state.slots != index)
    return false;
  if (text && n > capacity) return false;
  uint32_t sum = crc32(0, h, kHeaderCrcFrom);
  for (uint32_t done = 0; done < n;) {
    char chunk[32];
    UINT k = n - done < sizeof chunk ? n - done : sizeof chunk;
    char* into = text ? text + done : chunk;
    if (!read_exact(into, k)) return false;
    sum = crc32(sum, into, k);
    done += k;
  }
  if (length) *length = n;
  return sum == crc;
}

// The head from the ring itself: documents are numbered in slot order, so
// the slots from 0 up to the newest hold numbers at least slot 0's, and the
// rest older ones; a binary search finds the newest.
void find_head() {
  uint32_t n = state.file_slots < state.slots ? state.file_slots : state.slots;
  uint32_t head = 0, first = 0, seq = 0;
  if (n > 0 && read_slot(0, &first)) {
    uint32_t lo = 0, hi = n;
    while (hi - lo > 1) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (read_slot(mid, &seq) && seq >= first) lo = mid;
      else hi = mid;
    }
    head = lo == 0 ? first + 1 : (read_slot(lo, &seq) ? seq + 1 : first + 1);
  } else if (n > 0 && read_slot(n - 1, &seq)) {
    head = seq + 1;
  }
  state.head = head > state.tail ? head : state.tail;
  // A ring that filled while the cursor stood still dropped its oldest.
  if (state.head - state.tail > state.slots) {
    state.drops += state.head - state.slots - state.tail;
    state.tail = state.head - state.slots;
  }
}

bool open_outbox() {
  // Mounting again (another card, or the same one put back) means reading
  // the files again.
  FATFS* volume = nullptr;
  DWORD free_clusters = 0;
  if (f_getfree("", &free_clusters, &volume) != FR_OK) return fail();
  if (state.ready && volume->id == state.volume_id) return true;
  state.ready = false;
  FRESULT res = read_cursor();
  if (res == FR_NO_FILE) {
    if (!create()) return false;
  } else if (res != FR_OK) {
    return fail();
  }
  if (f_open(&fil, kRingName, FA_READ | FA_WRITE | FA_OPEN_ALWAYS) != FR_OK) return fail();
  state.file_slots = f_size(&fil) / kSlotBytes;
  find_head();
  if (f_close(&fil) != FR_OK) return fail();
  state.volume_id = volume->id;
  state.ready = true;
  return true;
}

// Room for one more slot at the ring's end without taking the card's last
// reserve (checked when the slot needs a new cluster).
bool may_grow() {
  FATFS* volume = nullptr;
  DWORD free_clusters = 0;
  uint32_t cluster_bytes = static_cast<uint32_t>(fs.csize) * kSlotBytes;
  if ((state.file_slots * kSlotBytes) % cluster_bytes != 0) return true;
  if (f_getfree("", &free_clusters, &volume) != FR_OK) return false;
  return static_cast<uint64_t>(free_clusters) * cluster_bytes > OUTBOX_CARD_RESERVE_BYTES;
}

void append(const char* text, size_t length) {
  if (!open_outbox()) return;
  if (length == 0 || length > OUTBOX_LONGEST_DOCUMENT) {
    ++state.drops;
    return;
  }
  uint32_t index = state.head % state.slots;
  if (index >= state.file_slots && (index > state.file_slots || !may_grow())) {
    // The ring cannot grow (card full, or a file cut short): with nothing
    // waiting it starts again at slot 0; otherwise this document is dropped.
    if (state.tail != state.head || index == 0) {
      ++state.drops;
      return;
    }
    state.head = state.tail = state.head - index + state.slots;
    index = 0;
    if (!write_cursor()) return;
  }
  char h[kHeaderBytes];
  memcpy(h, "OBX ", 4);
  put_hex(h + 4, state.head);
  snprintf(h + 12, 6, " %03u ", static_cast<unsigned>(length));
  uint32_t crc = crc32(crc32(0, h, kHeaderCrcFrom), text, length);
  put_hex(h + kHeaderCrcFrom, crc);
  h[kHeaderBytes - 1] = '\n';
  if (f_open(&fil, kRingName, FA_READ | FA_WRITE) != FR_OK || f_lseek(&fil, index * kSlotBytes) != FR_OK ||
      f_tell(&fil) != index * kSlotBytes || !write_exact(h, sizeof h) ||
      !write_exact(text, static_cast<UINT>(length)) || !pad(kSlotBytes - kHeaderBytes - static_cast<UINT>(length)) ||
      f_close(&fil) != FR_OK) {
    fail();
    return;
  }
  if (index == state.file_slots) ++state.file_slots;
  ++state.head;
  if (state.head - state.tail > state.slots) {
    ++state.tail;
    ++state.drops;
  }
}

uint8_t send(const char* text, size_t length, Outbox_Link link) {
  return link == OUTBOX_WIFI ? Publish_Queued_Wifi(text, length) : Publish_Queued_LTE(text, length);
}

// Up to OUTBOX_SENDS_PER_CYCLE of the oldest documents; the cursor passes
// each once the broker acknowledged it. A slot that no longer holds its
// document (overwritten, or spoilt on the card) is passed and counted.
void drain(Outbox_Link link) {
  if (!open_outbox()) return;
  for (int sent = 0; sent < OUTBOX_SENDS_PER_CYCLE && state.tail != state.head; ++sent) {
    char* text = static_cast<char*>(global_hooks.allocate(OUTBOX_LONGEST_DOCUMENT));
    if (!text) return;
    uint32_t seq = 0;
    size_t length = 0;
    bool whole = false;
    if (f_open(&fil, kRingName, FA_READ) == FR_OK) {
      whole = read_slot(state.tail % state.slots, &seq, text, OUTBOX_LONGEST_DOCUMENT, &length) && seq == state.tail;
      f_close(&fil);
    } else {
      global_hooks.deallocate(text);
      fail();
      return;
    }
    uint8_t delivered = whole ? send(text, length, link) : 0;
    global_hooks.deallocate(text);
    if (whole && !delivered) return;
    if (!whole) ++state.drops;
    ++state.tail;
    if (!write_cursor()) return;
  }
}

void show_status() {
  if (!state.ready || (state.tail == state.head && state.drops == 0)) return;
  char line[32];
  snprintf(line, sizeof line, "Q:%lu Drop:%lu", static_cast<unsigned long>(state.head - state.tail),
           static_cast<unsigned long>(state.drops));
  Send_String_on_line(2, line);
}

}  // namespace

void Outbox_Hold(char* text, size_t length) {
  if (held) global_hooks.deallocate(held);
  held = text;
  held_length = length;
}

void Outbox_Cycle_Result(uint8_t delivered, Outbox_Link link) {
  char* text = held;
  held = nullptr;
  if (text && !delivered) append(text, held_length);
  if (text) global_hooks.deallocate(text);
  if (delivered) drain(link);
  show_status();
}

uint32_t Outbox_Backlog(void) { return state.ready ? state.head - state.tail : 0; }
uint32_t Outbox_Drops(void) { return state.drops; }

#endif
