// Reconnection of a broker session after it was lost (a failed publish, or
// the module's report that the session closed). The next cycle tries again
// (or one 1-3 cycles on, by the IMEI, with SESSION_RETRY_SPREAD_FROM_IMEI);
// while the broker stays away, attempts come after 1, 2, 4 ... cycles without
// one, at most SESSION_RETRY_MAX_SKIP, so an absent broker does not cost every
// cycle a full set-up. A delivered publish ends the back-off.
#pragma once

#include <stdint.h>

#define SESSION_RETRY_MAX_SKIP 32

typedef struct {
  uint8_t lost;       // 1 once the session is known to be down
  uint8_t attempted;  // a reconnection ran this cycle
  uint8_t skip;       // cycles still to go before the next attempt
  uint8_t next_skip;  // cycles to skip after the next attempt that does not deliver
} Session_Retry_t;

extern Session_Retry_t lte_session;
extern Session_Retry_t wifi_session;

// Once per cycle, before the publish: 1 when a reconnection is due now.
uint8_t Session_Retry_Due(Session_Retry_t* s);
// The cycle's outcome: 1 the broker took the message, 0 the session failed.
void Session_Retry_Result(Session_Retry_t* s, uint8_t delivered);
