// The C library's heap: from the end of the static data up to the stack's
// reservation, never into it.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {
extern char _heap_start[], _heap_end[];  // from the linker script

void* _sbrk(ptrdiff_t increment) {
  static char* brk = _heap_start;
  char* previous = brk;
  if (increment > _heap_end - brk || increment < _heap_start - brk) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  brk += increment;
  return previous;
}
}
