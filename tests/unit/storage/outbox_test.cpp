// The outbox against the card and modem models: documents kept while the
// broker is away arrive later, oldest first and in their exact text; power
// lost at any sector write of queueing and sending loses none and sends at
// most one twice; a hostile outbox file is read within bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Board_Functions.h"
#include "cJSON.h"
#include "eg21_functions.h"
#include "lcd4bit.h"
#include "outbox.h"
#include "unit/board_fixture.h"
#include "unit/cellular/modem_bench.h"
#include "unit/storage/sd_fixture.h"
#include "variables.h"

using namespace storage_test;

namespace {

constexpr int kQueued = 6;

std::string document(int i) { return "{\n\t\"n\":\t" + std::to_string(i) + ",\n\t\"pad\":\t\"" + std::string(200, 'x') + "\"\n}"; }

// A heap copy for the outbox to own.
char* heap_text(const std::string& s) {
  char* p = static_cast<char*>(global_hooks.allocate(s.size() + 1));
  memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

struct Start {
  std::vector<std::string> delivered;  // payloads at the broker, in order
  int queued = 0;                      // documents whose append finished before the power went
  bool power_lost = false;
};

// One start of the board on the card `img`: documents `first`..`last` are
// held and not delivered (the broker away), then the session comes up and
// cycles deliver until the outbox is empty (or the power goes).
Start start_board(const std::string& img, int first, int last, std::optional<uint64_t> cut) {
  nlohmann::json card = {{"image", img}};
  if (cut) card["cut_after_writes"] = *cut;
  cellular_test::ModemBench bench(nlohmann::json{{"sdcard", card}}.dump());
  bench.modem().in_process_broker()->keep_messages();
  auto* sd = bench.board.device<sim::SdCard>();
  Start out;
  bench.run([&] {
    mount_SD_card();
    for (int i = first; i < last && !sd->power_lost(); ++i) {
      Outbox_Hold(heap_text(document(i)), document(i).size());
      Outbox_Cycle_Result(0, OUTBOX_LTE);
      if (!sd->power_lost()) out.queued = i - first + 1;
    }
    lcd_init();
    Start_Modem();
    Connect_Server_LTE();
    for (int cycle = 0; cycle < 4 && !sd->power_lost(); ++cycle) Outbox_Cycle_Result(1, OUTBOX_LTE);
  });
  for (const auto& m : bench.modem().in_process_broker()->published()) out.delivered.push_back(m.payload);
  out.power_lost = sd->power_lost();
  return out;
}

TEST(Outbox, QueuedDocumentsArriveOldestFirstInTheirText) {
  ScratchDir dir;
  std::string img = make_image(dir.file("card.img"), 32, 66 * 1024);
  Start got = start_board(img, 0, kQueued, std::nullopt);
  std::vector<std::string> expected;
  for (int i = 0; i < kQueued; ++i) expected.push_back(document(i));
  EXPECT_EQ(got.delivered, expected);
  // Nothing is sent again by the next start: the cursor is on the card.
  Start again = start_board(img, kQueued, kQueued, std::nullopt);
  EXPECT_TRUE(again.delivered.empty());
  EXPECT_EQ(fsck(img).status, 0) << fsck(img).output;
}

TEST(Outbox, PowerCutAtAnySectorWriteLosesNothingAndRepeatsAtMostOne) {
  ScratchDir dir;
  std::string clean = make_image(dir.file("clean.img"), 32, 66 * 1024);
  // Count the writes of a whole run: the cut points.
  std::string probe = dir.file("probe.img");
  std::filesystem::copy_file(clean, probe);
  uint64_t writes = 0;
  {
    nlohmann::json card = {{"image", probe}};
    cellular_test::ModemBench bench(nlohmann::json{{"sdcard", card}}.dump());
    auto* sd = bench.board.device<sim::SdCard>();
    bench.run([&] {
      mount_SD_card();
      for (int i = 0; i < kQueued; ++i) {
        Outbox_Hold(heap_text(document(i)), document(i).size());
        Outbox_Cycle_Result(0, OUTBOX_LTE);
      }
      lcd_init();
      Start_Modem();
      Connect_Server_LTE();
      for (int cycle = 0; cycle < 4; ++cycle) Outbox_Cycle_Result(1, OUTBOX_LTE);
    });
    writes = sd->blocks_written();
  }
  ASSERT_GT(writes, 10u);
  for (uint64_t cut = 0; cut < writes; ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " writes");
    std::string img = dir.file("cut.img");
    std::filesystem::remove(img);
    std::filesystem::copy_file(clean, img);
    Start first = start_board(img, 0, kQueued, cut);
    ASSERT_TRUE(first.power_lost);
    Start second = start_board(img, kQueued, kQueued, std::nullopt);
    std::map<std::string, int> seen;
    for (const auto* r : {&first, &second})
      for (const auto& p : r->delivered) ++seen[p];
    int repeats = 0;
    for (int i = 0; i < first.queued; ++i) {
      EXPECT_GE(seen[document(i)], 1) << "document " << i << " lost";
      repeats += seen[document(i)] > 1 ? seen[document(i)] - 1 : 0;
    }
    EXPECT_LE(repeats, 1);
    // Oldest first across both starts, repeats aside.
    std::vector<std::string> order;
    for (const auto* r : {&first, &second})
      for (const auto& p : r->delivered)
        if (order.empty() || order.back() != p) order.push_back(p);
    for (size_t k = 1; k < order.size(); ++k) EXPECT_LT(order[k - 1], order[k]) << "out of order at " << k;
  }
}

}  // namespace

namespace {

// Bytes for a file put on the card: a cursor copy with a good CRC, or junk.
std::string cursor_copy(uint32_t generation, uint32_t tail, uint32_t slots) {
  char c[64];
  snprintf(c, sizeof c, "OBC %08X %08X %08X %08X ", generation, tail, 0u, slots);
  uint32_t crc = 0xFFFFFFFF;
  for (const char* p = c; *p; ++p) {
    crc ^= static_cast<uint8_t>(*p);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  snprintf(c + 40, sizeof c - 40, "%08X\n", ~crc);
  return std::string(c, 49) + std::string(463, ' ');
}

void put_file(const std::string& img, const std::string& name, const std::string& bytes) {
  ScratchDir tmp;
  std::string f = tmp.file("f");
  std::ofstream(f, std::ios::binary) << bytes;
  ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mcopy -o -i '" + img + "' '" + f + "' '::" + name + "'").status, 0);
}

}  // namespace

// Outbox files spoilt on the card: the board reads them within bounds,
// writes nothing outside them, and what it queues afterwards still arrives.
TEST(Outbox, HostileFilesAreReadWithinBounds) {
  struct Case {
    const char* name;
    std::string cursor, ring;  // empty: left as the first start wrote it
    bool spoil_first_slot = false;  // of the ring as written, the cursor back at its start
  };
  std::string junk(4096, '\0');
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) % 251);
  std::string lying_slot = "OBX 00000000 999 00000000\n" + std::string(486, 'x');
  const Case cases[] = {
      {"cursor of junk", junk.substr(0, 1024), ""},
      {"cursor claiming 4 G slots", cursor_copy(9, 0, 0xFFFFFFFF) + cursor_copy(9, 0, 0xFFFFFFFF), ""},
      {"cursor far ahead of the ring", cursor_copy(9, 0x7FFFFFFF, 64) + cursor_copy(8, 0, 64), ""},
      {"ring of junk", "", junk},
      {"slot claiming 999 bytes", "", lying_slot + lying_slot},
      {"ring cut to half a slot", "", std::string(200, 'O')},
      {"oldest slot spoilt", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string img = make_image(dir.file("card.img"), 32, 66 * 1024);
    put_file(img, "KEEP.TXT", "records of another day\r\n");
    start_board(img, 0, 3, std::nullopt);
    std::string cursor = c.cursor;
    if (c.spoil_first_slot) {
      // The first start made the ring: its size fixes the cursor's slot count.
      std::string ring = mtools_read(img, "OUTBOX.DAT").output;
      ASSERT_EQ(ring.size(), 3u * 512);
      put_file(img, "OUTBOX.DAT", junk.substr(0, 512) + ring.substr(512));
      std::string cur = mtools_read(img, "OUTBOX.CUR").output;
      uint32_t slots = static_cast<uint32_t>(std::stoul(cur.substr(31, 8), nullptr, 16));
      cursor = cursor_copy(99, 0, slots) + cursor_copy(98, 0, slots);
    }
    if (!cursor.empty()) put_file(img, "OUTBOX.CUR", cursor);
    if (!c.ring.empty()) put_file(img, "OUTBOX.DAT", c.ring);
    Start after = start_board(img, 10, 13, std::nullopt);
    for (int i = 10; i < 13; ++i)
      EXPECT_NE(std::find(after.delivered.begin(), after.delivered.end(), document(i)), after.delivered.end()) << i;
    EXPECT_EQ(mtools_read(img, "KEEP.TXT").output, "records of another day\r\n");
    EXPECT_EQ(fsck(img).status, 0) << fsck(img).output;
  }
}
