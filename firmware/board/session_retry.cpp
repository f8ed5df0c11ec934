#include "session_retry.h"

#include "Board_Config.h"
#include "eg21_functions.h"

Session_Retry_t lte_session;
Session_Retry_t wifi_session;

namespace {

// Cycles the first attempt after a loss waits: 0 in the design as built;
// 0-3 from the IMEI's digits when spread, so a fleet that lost its broker at
// one moment comes back over four cycles, not in one.
uint8_t first_skip() {
#if SESSION_RETRY_SPREAD_FROM_IMEI
  unsigned sum = 0;
  for (uint8_t c : eg21.IMEI_Number) sum += static_cast<unsigned>(c - '0');
  return static_cast<uint8_t>(sum % 4);
#else
  return 0;
#endif
}

}  // namespace

uint8_t Session_Retry_Due(Session_Retry_t* s) {
  if (s->lost == 0) return 0;
  if (s->skip > 0) {
    --s->skip;
    return 0;
  }
  s->attempted = 1;
  return 1;
}

void Session_Retry_Result(Session_Retry_t* s, uint8_t delivered) {
  if (delivered) {
    *s = Session_Retry_t{};
    return;
  }
  if (s->lost == 0) {
    // First failure: the next cycle reconnects (or the one the spread picks).
    s->lost = 1;
    s->skip = first_skip();
    s->next_skip = 1;
    return;
  }
  if (s->attempted == 0) return;  // a cycle of the back-off: nothing changes
  s->attempted = 0;
  s->skip = s->next_skip;
  s->next_skip = s->next_skip >= SESSION_RETRY_MAX_SKIP / 2 ? SESSION_RETRY_MAX_SKIP
                                                            : static_cast<uint8_t>(s->next_skip * 2);
}
