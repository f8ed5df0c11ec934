// SD / MMC card in SPI mode (SD Physical Layer Simplified Specification,
// SPI mode chapter), backed by a disk image file on the host.
//
// Models: the SD-to-SPI switch by CMD0 with CS low (valid CRC, at least 74
// clocks deselected before it), CMD0/1/8/9/10/12/16/17/18/24/25/55/58 and
// ACMD23/ACMD41 with R1, R1b, R3 and R7 replies one byte after the command
// (NCR = 1), the idle state until initialisation finishes (time from the first
// ACMD41/CMD1), CMD8 CRC checking, byte (SDSC, MMC) or block (SDHC)
// addressing, data tokens 0xFE/0xFC/0xFD, data-response tokens, busy (DO low)
// while a block is programmed, CSD v1/v2 and CID registers with real CRCs.
// Card kinds: SDHC/SDXC, SDSC v2, SDSC v1 and MMC; faults: never leaves idle,
// refuses writes (write-protected), removed at a time, power lost after a
// number of written blocks.
// Leaves out: CRC checking of data blocks and of commands other than CMD0/8
// (CRC is off in SPI mode), erase, lock, switch functions, CMD13 status,
// partial blocks, multi-block read gaps beyond a fixed latency, torn writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "buses.h"
#include "devices/common/supply_rail.h"
#include "devices/device.h"
#include "devices/sdcard/fat_image.h"
#include "gpio.h"
#include "scheduler.h"

namespace sim {

enum class SdKind { Sdhc, SdscV2, SdscV1, Mmc };

struct SdCardConfig {
  SdKind kind = SdKind::Sdhc;
  bool on_rail = false;  // powered from the EN_PWR rail, else throughout
  std::string image;     // image file; empty = a temporary image made when first used
  FatImageFormat format;   // how a missing image is made
  Nanos init_time = 20 * kMs;     // from the first ACMD41/CMD1 until the card leaves idle
  Nanos write_busy = 300 * kUs;   // programming time of one block
  int read_latency_bytes = 2;     // 0xFF bytes before a read data token
  bool never_ready = false;
  bool refuse_writes = false;
  std::optional<Nanos> removed_at;
  std::optional<uint64_t> cut_after_writes;  // power lost before block N+1 is stored
  std::optional<uint8_t> cmd8_echo;          // a faulty card: this check pattern instead
};

// Reads the "sdcard" scenario section.
class Scenario;
SdCardConfig sd_card_config(const Scenario& scenario);

class SdCard : public Device, public SpiDevice {
 public:
  // `supply`: the switched rail the card sits on (none: always powered).
  // Unpowered it draws nothing and answers nothing; when power returns it
  // starts from its power-on state (SD mode, idle, uninitialised).
  SdCard(Scheduler& sched, GpioPort& cs_port, int cs_pin, SdCardConfig cfg, std::unique_ptr<SupplyRail> supply = nullptr);
  ~SdCard() override;
  SdCard(const SdCard&) = delete;
  SdCard& operator=(const SdCard&) = delete;

  std::string_view name() const override { return "sdcard"; }
  std::vector<SupplyState> supply_states() const override;
  void report_supply(Nanos t) const override;
  uint8_t spi_exchange(uint8_t mosi) override;

  // Keeps DO low (busy) until now + d, as a card doing a long internal job.
  void hold_busy_for(Nanos d) { busy_until_ = sched_.now() + d; }

  bool present() const;
  bool powered() const { return !supply_ || supply_->powered(); }
  bool power_lost() const { return power_lost_; }
  const std::string& image_path() const { return cfg_.image; }
  // The open image file (a temporary one is already unlinked), or -1.
  int image_fd() const { return file_ ? fileno(file_) : -1; }
  // Why a block could not be stored in the image file on the host ("'card.img':
  // No space left on device"), or empty. The card then answers that block
  // with a write error.
  const std::string& image_error() const { return image_error_; }
  uint64_t blocks_written() const { return blocks_written_; }
  uint64_t blocks_read() const { return blocks_read_; }
  // Argument of the last read or write command, as the card received it.
  std::optional<uint32_t> last_data_address() const { return last_data_address_; }
  uint64_t commands() const { return commands_; }

 private:
  enum class Phase { Command, ReadMulti, WriteToken, WriteData, MultiWriteToken, MultiWriteData };

  bool open_image();
  uint8_t next_out();
  void take(uint8_t mosi);
  // A command frame as received: its index and argument, whether its CRC
  // checks, whether CMD55 came before it, and the R1 state bits.
  struct Command {
    uint8_t index;
    uint32_t arg;
    bool crc_ok;
    bool app;
    uint8_t r1;
    Nanos now;
  };
  void command(const uint8_t* frame);
  // An R1 reply with error bits.
  void refuse(const Command& c, uint8_t error_bits) { out_.push_back(static_cast<uint8_t>(c.r1 | error_bits)); }
  void ready_after_init(Nanos now);
  void go_idle();                               // CMD0
  void send_op_cond(const Command& c);          // CMD1, MMC only
  void send_if_cond(const Command& c);          // CMD8
  void send_register(const Command& c);         // CMD9 (CSD), CMD10 (CID)
  void stop_transmission(const Command& c);     // CMD12
  void set_blocklen(const Command& c);          // CMD16
  void data_transfer(const Command& c);         // CMD17, 18, 24, 25
  void app_send_op_cond(const Command& c);      // ACMD41
  void read_ocr(const Command& c);              // CMD58
  void reply_register(const uint8_t* reg16);
  void queue_block(uint64_t block);
  bool address_to_block(uint32_t arg, uint64_t* block, uint8_t* r1);
  void finish_write_block();
  void csd(uint8_t* out) const;
  void cid(uint8_t* out) const;
  void reset_transfer();

  void power_up();

  Scheduler& sched_;
  SdCardConfig cfg_;
  std::unique_ptr<SupplyRail> supply_;
  bool temp_image_ = false;
  std::FILE* file_ = nullptr;
  bool image_failed_ = false;
  std::string image_error_;
  uint64_t n_blocks_ = 0;
  bool selected_ = false;

  std::deque<uint8_t> out_;
  uint8_t frame_[6]{};
  int frame_len_ = 0;
  Phase phase_ = Phase::Command;

  bool spi_mode_ = false;
  uint32_t clocks_deselected_ = 0;
  bool idle_ = true;
  bool app_next_ = false;
  bool high_capacity_requested_ = false;
  std::optional<Nanos> init_started_;
  Nanos busy_until_ = 0;

  uint64_t block_ = 0;
  std::vector<uint8_t> wbuf_;
  bool power_lost_ = false;
  bool write_refusal_reported_ = false;
  bool stuck_idle_reported_ = false;
  bool cmd8_fault_reported_ = false;

  uint64_t blocks_written_ = 0;
  uint64_t blocks_read_ = 0;
  uint64_t commands_ = 0;
  std::optional<uint32_t> last_data_address_;
};

}  // namespace sim
