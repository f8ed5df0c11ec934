#include "cJSON.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "number_format.h"

cJSON_Allocator global_hooks = {malloc, free, realloc};

// 40 bytes an item on the 32-bit chip.
static_assert(sizeof(void*) != 4 || sizeof(cJSON) == 40, "item record layout");

namespace {

// State of one print: the growing output buffer.
struct printbuffer {
  unsigned char* buffer;
  size_t length;  // bytes allocated
  size_t offset;  // bytes written
  size_t depth;   // current nesting level
  int noalloc;
  int format;
  cJSON_Allocator hooks;
};

constexpr size_t kFirstPrintBuffer = 256;
constexpr size_t kNumberScratch = 26;

cJSON* new_item(const cJSON_Allocator& hooks) {
  cJSON* item = static_cast<cJSON*>(hooks.allocate(sizeof(cJSON)));
  if (item) memset(item, 0, sizeof(cJSON));
  return item;
}

char* copy_text(const char* text, const cJSON_Allocator& hooks) {
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(hooks.allocate(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

// Room for `needed` more bytes and the terminator at the write position, or
// null once the buffer could not grow (it is then already released).
unsigned char* ensure(printbuffer* p, size_t needed) {
  if (!p->buffer) return nullptr;
  if (needed > static_cast<size_t>(INT_MAX) - 1 - p->offset) return nullptr;
  needed += p->offset + 1;
  if (needed <= p->length) return p->buffer + p->offset;
  if (p->noalloc) return nullptr;

  size_t newsize = needed > (static_cast<size_t>(1) << 30) ? static_cast<size_t>(INT_MAX) : needed * 2;
  unsigned char* grown = static_cast<unsigned char*>(p->hooks.reallocate(p->buffer, newsize));
  if (!grown) {
    p->hooks.deallocate(p->buffer);
    p->buffer = nullptr;
    p->length = 0;
    return nullptr;
  }
  p->buffer = grown;
  p->length = newsize;
  return grown + p->offset;
}

bool put(printbuffer* p, const char* text, size_t n) {
  unsigned char* out = ensure(p, n);
  if (!out) return false;
  memcpy(out, text, n);
  p->offset += n;
  out[n] = '\0';
  return true;
}

bool put_repeated(printbuffer* p, char c, size_t n) {
  unsigned char* out = ensure(p, n);
  if (!out) return false;
  memset(out, c, n);
  p->offset += n;
  out[n] = '\0';
  return true;
}

// At most four significant digits: three when they read back as the same
// value, otherwise four; whole values within the int range as integers;
// every finite value as a finite number, NaN and infinities as null.
bool print_number(const cJSON* item, printbuffer* p) {
  double d = item->valuedouble;
  char scratch[kNumberScratch];
  int length;
  if (isnan(d) || isinf(d)) {
    length = snprintf(scratch, sizeof scratch, "null");
  } else if (d == static_cast<double>(item->valueint)) {
    length = snprintf(scratch, sizeof scratch, "%d", item->valueint);
  } else {
    // "%1.3g", read back as "%lg" would, kept when within DBL_EPSILON
    // relative: exact, and without the C library's floating-point printf,
    // scanf or double subtraction in the image.
    // A text that reads back as infinity is never kept: a strict parser
    // refuses a number beyond the double range. Near the largest double the
    // fourth digit is then rounded toward zero instead.
    double back = general_read_back(d, 3);
    length = format_general(scratch, sizeof scratch, d, 3);
    if (isinf(back) || !within_relative_epsilon(back, d)) {
      length = format_general(scratch, sizeof scratch, d, 4);
      if (isinf(general_read_back(d, 4)))
        length = snprintf(scratch, sizeof scratch, "%s", d < 0 ? "-1.797e+308" : "1.797e+308");
    }
  }
  if (length < 0 || static_cast<size_t>(length) >= sizeof scratch) return false;
  return put(p, scratch, static_cast<size_t>(length));
}

size_t escaped_size(unsigned char c) {
  switch (c) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

// Bytes of the well-formed UTF-8 sequence starting at `c` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF); 0 when there is
// none. The text's NUL stops the look-ahead, as it is no continuation byte.
size_t utf8_sequence(const unsigned char* c) {
  auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
  unsigned char b = c[0];
  if (b < 0x80) return 1;
  if (in(b, 0xC2, 0xDF)) return in(c[1], 0x80, 0xBF) ? 2 : 0;
  if (in(b, 0xE0, 0xEF)) {
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return in(c[1], lo, hi) && in(c[2], 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b, 0xF0, 0xF4)) {
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return in(c[1], lo, hi) && in(c[2], 0x80, 0xBF) && in(c[3], 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// A byte that starts no well-formed sequence (raw bytes from a modem reply)
// is written as U+FFFD, so the document stays valid UTF-8.
constexpr char kReplacement[] = "\\ufffd";
constexpr size_t kReplacementSize = sizeof kReplacement - 1;

bool print_string(const char* text, printbuffer* p) {
  if (!text) return put(p, "\"\"", 2);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  size_t n = 2;
  for (const unsigned char* c = in; *c;) {
    size_t seq = utf8_sequence(c);
    if (seq == 1) n += escaped_size(*c);
    else n += seq ? seq : kReplacementSize;
    c += seq ? seq : 1;
  }
  unsigned char* out = ensure(p, n);
  if (!out) return false;

  unsigned char* o = out;
  *o++ = '"';
  for (const unsigned char* c = in; *c; ++c) {
    if (*c >= 0x80) {
      size_t seq = utf8_sequence(c);
      if (seq) {
        memcpy(o, c, seq);
        o += seq;
        c += seq - 1;
      } else {
        memcpy(o, kReplacement, kReplacementSize);
        o += kReplacementSize;
      }
      continue;
    }
    if (escaped_size(*c) == 1) {
      *o++ = *c;
      continue;
    }
    *o++ = '\\';
    switch (*c) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case '\b': *o++ = 'b'; break;
      case '\f': *o++ = 'f'; break;
      case '\n': *o++ = 'n'; break;
      case '\r': *o++ = 'r'; break;
      case '\t': *o++ = 't'; break;
      default: {
        // "\u00xx"; the scratch holds the five characters and the NUL.
        char hex[6];
        snprintf(hex, sizeof hex, "u%04x", *c);
        memcpy(o, hex, 5);
        o += 5;
        break;
      }
    }
  }
  *o++ = '"';
  *o = '\0';
  p->offset += n;
  return true;
}

bool print_value(const cJSON* item, printbuffer* p);

bool print_array(const cJSON* item, printbuffer* p) {
  if (!put(p, "[", 1)) return false;
  p->depth++;
  for (const cJSON* e = item->child; e; e = e->next) {
    if (!print_value(e, p)) return false;
    if (e->next && !(p->format ? put(p, ", ", 2) : put(p, ",", 1))) return false;
  }
  p->depth--;
  return put(p, "]", 1);
}

bool print_object(const cJSON* item, printbuffer* p) {
  if (!(p->format ? put(p, "{\n", 2) : put(p, "{", 1))) return false;
  p->depth++;
  for (const cJSON* m = item->child; m; m = m->next) {
    if (p->format && !put_repeated(p, '\t', p->depth)) return false;
    if (!print_string(m->string, p)) return false;
    if (!(p->format ? put(p, ":\t", 2) : put(p, ":", 1))) return false;
    if (!print_value(m, p)) return false;
    if (m->next && !put(p, ",", 1)) return false;
    if (p->format && !put(p, "\n", 1)) return false;
  }
  if (p->format && !put_repeated(p, '\t', p->depth - 1)) return false;
  p->depth--;
  return put(p, "}", 1);
}

bool print_value(const cJSON* item, printbuffer* p) {
  switch (item->type & 0xFF) {
    case cJSON_NULL: return put(p, "null", 4);
    case cJSON_False: return put(p, "false", 5);
    case cJSON_True: return put(p, "true", 4);
    case cJSON_Number: return print_number(item, p);
    case cJSON_String: return print_string(item->valuestring, p);
    case cJSON_Array: return print_array(item, p);
    case cJSON_Object: return print_object(item, p);
    case cJSON_Raw:
      // A raw item without text would leave a hole in the document.
      return item->valuestring && put(p, item->valuestring, strlen(item->valuestring));
    default: return false;
  }
}

}  // namespace

cJSON* cJSON_CreateObject(void) {
  cJSON* item = new_item(global_hooks);
  if (item) item->type = cJSON_Object;
  return item;
}

cJSON* cJSON_CreateNumber(double num) {
  cJSON* item = new_item(global_hooks);
  if (!item) return nullptr;
  item->type = cJSON_Number;
  item->valuedouble = num;
  // NaN compares false everywhere and has no int value: keep 0 rather than
  // converting it (the conversion is undefined).
  if (num >= static_cast<double>(INT_MAX))
    item->valueint = INT_MAX;
  else if (num <= static_cast<double>(INT_MIN))
    item->valueint = INT_MIN;
  else if (num == num)
    item->valueint = static_cast<int>(num);
  return item;
}

cJSON* cJSON_CreateString(const char* string) {
  if (!string) return nullptr;
  cJSON* item = new_item(global_hooks);
  if (!item) return nullptr;
  item->type = cJSON_String;
  item->valuestring = copy_text(string, global_hooks);
  if (!item->valuestring) {
    cJSON_Delete(item);
    return nullptr;
  }
  return item;
}

int cJSON_AddItemToObject(cJSON* object, const char* name, cJSON* item) {
  if (!object || !name || !item || object == item) return 0;
  char* copy = copy_text(name, global_hooks);
  if (!copy) return 0;
  if (item->string && !(item->type & cJSON_StringIsConst)) global_hooks.deallocate(item->string);
  item->string = copy;
  item->type &= ~cJSON_StringIsConst;

  item->next = nullptr;
  cJSON* first = object->child;
  if (!first) {
    object->child = item;
    item->prev = item;
  } else {
    cJSON* last = first->prev ? first->prev : first;
    last->next = item;
    item->prev = last;
    first->prev = item;
  }
  return 1;
}

cJSON* cJSON_AddNumberToObject(cJSON* object, const char* name, double number) {
  cJSON* item = cJSON_CreateNumber(number);
  if (cJSON_AddItemToObject(object, name, item)) return item;
  cJSON_Delete(item);
  return nullptr;
}

cJSON* cJSON_AddStringToObject(cJSON* object, const char* name, const char* string) {
  cJSON* item = cJSON_CreateString(string);
  if (cJSON_AddItemToObject(object, name, item)) return item;
  cJSON_Delete(item);
  return nullptr;
}

char* cJSON_Print(const cJSON* item) {
  if (!item) return nullptr;
  printbuffer p{};
  p.hooks = global_hooks;
  p.format = 1;
  p.buffer = static_cast<unsigned char*>(p.hooks.allocate(kFirstPrintBuffer));
  if (!p.buffer) return nullptr;
  p.length = kFirstPrintBuffer;
  p.buffer[0] = '\0';

  if (!print_value(item, &p)) {
    if (p.buffer) p.hooks.deallocate(p.buffer);
    return nullptr;
  }
  // Shrinking cannot lose the text; should it fail, the larger buffer is
  // still a valid result.
  unsigned char* fitted = static_cast<unsigned char*>(p.hooks.reallocate(p.buffer, p.offset + 1));
  return reinterpret_cast<char*>(fitted ? fitted : p.buffer);
}

void cJSON_Delete(cJSON* item) {
  while (item) {
    cJSON* next = item->next;
    if (!(item->type & cJSON_IsReference)) {
      if (item->child) cJSON_Delete(item->child);
      if (item->valuestring) global_hooks.deallocate(item->valuestring);
    }
    if (item->string && !(item->type & cJSON_StringIsConst)) global_hooks.deallocate(item->string);
    global_hooks.deallocate(item);
    item = next;
  }
}
