#include "session_retry.h"

Session_Retry_t lte_session;
Session_Retry_t wifi_session;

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
    // First failure: the next cycle reconnects.
    s->lost = 1;
    s->skip = 0;
    s->next_skip = 1;
    return;
  }
  if (s->attempted == 0) return;  // a cycle of the back-off: nothing changes
  s->attempted = 0;
  s->skip = s->next_skip;
  s->next_skip = s->next_skip >= SESSION_RETRY_MAX_SKIP / 2 ? SESSION_RETRY_MAX_SKIP
                                                            : static_cast<uint8_t>(s->next_skip * 2);
}
