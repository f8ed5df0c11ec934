#include "peripheral.h"

#include <cstdarg>
#include <cstdio>

namespace sim {

void Peripheral::violationf(const char* format, ...) const {
  if (!sink_) return;
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  sink_(text);
}

}  // namespace sim
