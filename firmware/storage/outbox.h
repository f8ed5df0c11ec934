// The outbox on the card: documents the broker did not take, kept in the
// exact text they were published with and sent again oldest first.
//
// OUTBOX.DAT is a ring of 512-byte slots, one document per slot, so every
// append or overwrite is a single sector write. Document number `seq` lives
// in slot seq % slots. Each slot starts with a header line
//   "OBX <seq:8 hex> <length:3 dec> <crc:8 hex>\n"
// followed by the document's text and space padding up to a final "\n"; the
// CRC-32 covers the header up to the CRC and the text. A slot that fails it
// holds nothing.
//
// OUTBOX.CUR holds two copies of the cursor, one per sector, written in turn:
//   "OBC <generation:8 hex> <oldest undelivered seq:8 hex> <drops:8 hex>
//    <slots:8 hex> <crc:8 hex>\n"
// The copy with the higher generation and a good CRC counts, so a cut during
// a cursor write leaves the one before. The cursor moves only after the
// broker acknowledged a document: a cut between the two sends it twice.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "Board_Config.h"

#if OUTBOX

// Documents sent from the outbox per cycle, after the cycle's own publish.
#define OUTBOX_SENDS_PER_CYCLE 4
// Longest document a slot takes (a longer one is not kept, and counted).
#define OUTBOX_LONGEST_DOCUMENT 485
// At most 30 days of 5-second cycles, and at most 3/8 of the card.
#define OUTBOX_MAX_SLOTS 518400UL
// Free space the ring leaves the card when it grows (for TData.csv).
#define OUTBOX_CARD_RESERVE_BYTES (4UL * 1024 * 1024)

// This cycle's document (heap text from global_hooks); the outbox owns and
// releases it.
void Outbox_Hold(char* text, size_t length);
enum Outbox_Link { OUTBOX_LTE, OUTBOX_WIFI };
// The cycle's publish outcome on `link`: an undelivered held document is
// appended; after a delivered one, up to OUTBOX_SENDS_PER_CYCLE queued ones
// are sent the same way.
void Outbox_Cycle_Result(uint8_t delivered, Outbox_Link link);

// Documents waiting, and documents dropped since the card's outbox began
// (the oldest, when the ring was full; or one too long for a slot).
uint32_t Outbox_Backlog(void);
uint32_t Outbox_Drops(void);

// Sends one stored document over the loop's link; 1 once the broker
// acknowledged it.
uint8_t Publish_Queued_LTE(const char* text, size_t length);
uint8_t Publish_Queued_Wifi(const char* text, size_t length);

#endif
