#include "devices/sdcard/sd_card.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "scenario/scenario.h"

namespace sim {

namespace {

// R1 bits.
constexpr uint8_t kIdle = 0x01;
constexpr uint8_t kIllegal = 0x04;
constexpr uint8_t kCrcError = 0x08;
constexpr uint8_t kAddressError = 0x20;
constexpr uint8_t kParameterError = 0x40;

// Tokens.
constexpr uint8_t kStartBlock = 0xFE;
constexpr uint8_t kStartMultiWrite = 0xFC;
constexpr uint8_t kStopTran = 0xFD;
constexpr uint8_t kDataAccepted = 0xE5;    // xxx0 010 1
constexpr uint8_t kDataWriteError = 0xED;  // xxx0 110 1
constexpr uint8_t kErrorOutOfRange = 0x08;

constexpr uint32_t kBlock = 512;
constexpr uint32_t kHcsBit = 1u << 30;

uint8_t crc7(const uint8_t* data, std::size_t n) {
  uint8_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    uint8_t d = data[i];
    for (int b = 0; b < 8; ++b) {
      crc <<= 1;
      if (((d & 0x80) ^ (crc & 0x80)) != 0) crc ^= 0x09;
      d <<= 1;
    }
  }
  return crc & 0x7F;
}

// CRC-16/XMODEM (polynomial 0x1021, initial 0), a byte at a time from a
// table: every block the card sends carries one.
constexpr std::array<uint16_t, 256> kCrc16Table = [] {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    auto crc = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    t[i] = crc;
  }
  return t;
}();

uint16_t crc16(const uint8_t* data, std::size_t n) {
  uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[(crc >> 8) ^ data[i]]);
  return crc;
}

// Sets bits [lsb, lsb + width) of a 128-bit register (bit 127 = byte 0 bit 7).
void set_field(uint8_t* reg, int lsb, int width, uint32_t v) {
  for (int i = 0; i < width; ++i) {
    int bit = lsb + i;
    uint8_t& byte = reg[15 - bit / 8];
    uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    byte = ((v >> i) & 1u) ? (byte | mask) : (byte & ~mask);
  }
}

void seal(uint8_t* reg) { reg[15] = static_cast<uint8_t>((crc7(reg, 15) << 1) | 1); }

SdKind parse_kind(const std::string& s) {
  if (s == "sdhc" || s == "sdxc") return SdKind::Sdhc;
  if (s == "sdsc_v2" || s == "sdsc") return SdKind::SdscV2;
  if (s == "sdsc_v1") return SdKind::SdscV1;
  if (s == "mmc") return SdKind::Mmc;
  throw ScenarioError("sdcard type '" + s + "' is not one of sdhc, sdxc, sdsc_v2, sdsc_v1, mmc");
}

}  // namespace

SdCardConfig sd_card_config(const Scenario& scenario) {
  const auto& s = scenario.section("sdcard");
  SdCardConfig c;
  c.kind = parse_kind(get_or<std::string>(s, "type", "sdhc"));
  std::string supply = get_or<std::string>(s, "supply", "always");
  if (supply != "always" && supply != "rail") throw ScenarioError("sdcard supply must be always or rail");
  c.on_rail = supply == "rail";
  c.image = get_or<std::string>(s, "image", "");
  c.format.size_kb = static_cast<uint32_t>(get_or<double>(s, "size_mb", 64) * 1024);
  c.format.fat_bits = get_or<int>(s, "fat", 32);
  c.format.sectors_per_cluster = get_or<int>(s, "sectors_per_cluster", 0);
  c.init_time = static_cast<Nanos>(get_or<double>(s, "init_ms", 20) * kMs);
  c.write_busy = static_cast<Nanos>(get_or<double>(s, "write_busy_us", 300) * kUs);
  c.read_latency_bytes = get_or<int>(s, "read_latency_bytes", 2);
  c.never_ready = get_or<bool>(s, "never_ready", false);
  c.refuse_writes = get_or<bool>(s, "refuse_writes", false);
  if (auto r = get_or<std::string>(s, "removed_at", ""); !r.empty()) c.removed_at = parse_duration(r);
  if (auto it = s.find("cut_after_writes"); it != s.end() && !it->is_null())
    c.cut_after_writes = get_or<uint64_t>(s, "cut_after_writes", 0);
  if (auto it = s.find("cmd8_echo"); it != s.end() && !it->is_null())
    c.cmd8_echo = static_cast<uint8_t>(get_or<int>(s, "cmd8_echo", 0xAA));
  if (c.format.size_kb == 0) throw ScenarioError("sdcard size_mb must be positive");
  return c;
}

SdCard::SdCard(Scheduler& sched, GpioPort& cs_port, int cs_pin, SdCardConfig cfg, std::unique_ptr<SupplyRail> supply)
    : sched_(sched), cfg_(std::move(cfg)), supply_(std::move(supply)) {
  if (supply_)
    supply_->on_change([this](bool on) {
      if (on) power_up();
      report_supply(sched_.now());
    });
  selected_ = !cs_port.level(cs_pin);
  cs_port.watch(static_cast<uint16_t>(1u << cs_pin), [this](int, bool level) {
    bool was = selected_;
    selected_ = !level;
    if (was && !selected_) reset_transfer();
    report_supply(sched_.now());
  });
  // Reported once the board has connected its sink.
  sched_.at(sched_.now(), [this] {
    if (present()) event(sched_.now(), "inserted");
  });
  if (cfg_.removed_at)
    sched_.at(*cfg_.removed_at, [this] {
      if (power_lost_) return;
      fault(sched_.now(), "removed_at: card pulled out");
      event(sched_.now(), "removed");
    });
}

SdCard::~SdCard() {
  if (file_) std::fclose(file_);
  if (temp_image_) unlink(cfg_.image.c_str());
}

bool SdCard::present() const {
  if (power_lost_) return false;
  return !(cfg_.removed_at && sched_.now() >= *cfg_.removed_at);
}

bool SdCard::open_image() {
  if (file_) return true;
  if (image_failed_) return false;
  if (cfg_.image.empty()) {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/board-sd-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    int fd = mkstemp(buf.data());
    if (fd >= 0) {
      close(fd);
      unlink(buf.data());  // mkfs.fat makes the file itself
      cfg_.image = buf.data();
      temp_image_ = true;
    }
  }
  struct stat st {};
  if (!cfg_.image.empty() && stat(cfg_.image.c_str(), &st) != 0) {
    std::string why = make_fat_image(cfg_.image, cfg_.format);
    if (!why.empty()) violation(sched_.now(), "no card image: " + why);
  }
  file_ = cfg_.image.empty() ? nullptr : std::fopen(cfg_.image.c_str(), "r+b");
  if (!file_) {
    image_failed_ = true;
    violation(sched_.now(), "card image '" + cfg_.image + "' cannot be opened");
    return false;
  }
  // A temporary image lives only as long as the open file: nothing is left
  // behind however the run ends.
  if (temp_image_) unlink(cfg_.image.c_str());
  temp_image_ = false;
  std::fseek(file_, 0, SEEK_END);
  n_blocks_ = static_cast<uint64_t>(std::ftell(file_)) / kBlock;
  return true;
}

void SdCard::reset_transfer() {
  if (phase_ == Phase::WriteData || phase_ == Phase::MultiWriteData)
    violation(sched_.now(), "deselected in the middle of a data block");
  if (phase_ == Phase::ReadMulti) violation(sched_.now(), "deselected during a multi-block read without CMD12");
  if (phase_ == Phase::MultiWriteToken) violation(sched_.now(), "deselected during a multi-block write without stop token");
  out_.clear();
  frame_len_ = 0;
  phase_ = Phase::Command;
}

void SdCard::power_up() {
  out_.clear();
  frame_len_ = 0;
  phase_ = Phase::Command;
  spi_mode_ = false;
  clocks_deselected_ = 0;
  idle_ = true;
  app_next_ = false;
  high_capacity_requested_ = false;
  init_started_.reset();
  busy_until_ = 0;
}

uint8_t SdCard::spi_exchange(uint8_t mosi) {
  if (!powered()) return 0xFF;
  if (!selected_) {
    if (!spi_mode_ && clocks_deselected_ < 1000) clocks_deselected_ += 8;
    return 0xFF;
  }
  if (!present() || !open_image()) return 0xFF;
  uint8_t miso = next_out();
  take(mosi);
  report_supply(sched_.now());
  return miso;
}

std::vector<SupplyState> SdCard::supply_states() const {
  // SD Specifications Part 1, Physical Layer Simplified Specification,
  // "Power Consumption": at most 100 mA in default speed mode. Makers'
  // product manuals give typical figures below that; assumed here for an
  // ordinary microSDHC card (override with energy.currents_ma): standby
  // 0.25 mA, reading 35 mA, receiving and programming a block 45 mA.
  return {{"", "unpowered", 0.0},   {"", "idle", 0.25e-3}, {"", "read", 35e-3},
          {"", "write", 45e-3}, {"", "busy", 45e-3}};
}

void SdCard::report_supply(Nanos t) const {
  int s = 1;
  if (!present() || !powered()) s = 0;
  else if (busy_until_ > t) s = 4;
  else if (phase_ != Phase::Command && phase_ != Phase::ReadMulti) s = 3;
  else if (phase_ == Phase::ReadMulti || (selected_ && out_.size() > 16)) s = 2;
  draw(t, s);
}

uint8_t SdCard::next_out() {
  if (out_.empty() && phase_ == Phase::ReadMulti) {
    if (block_ < n_blocks_) {
      queue_block(block_++);
    } else {
      out_.push_back(kErrorOutOfRange);
      phase_ = Phase::Command;
    }
  }
  if (!out_.empty()) {
    uint8_t b = out_.front();
    out_.pop_front();
    return b;
  }
  return sched_.now() < busy_until_ ? 0x00 : 0xFF;
}

void SdCard::take(uint8_t mosi) {
  switch (phase_) {
    case Phase::Command:
    case Phase::ReadMulti:
      if (frame_len_ == 0 && (mosi & 0xC0) != 0x40) return;  // idle bits between commands
      frame_[frame_len_++] = mosi;
      if (frame_len_ == 6) {
        frame_len_ = 0;
        command(frame_);
      }
      return;
    case Phase::WriteToken:
      if (mosi == kStartBlock) {
        wbuf_.clear();
        phase_ = Phase::WriteData;
      } else if (mosi != 0xFF) {
        violation(sched_.now(), "expected a start-block token, got " + std::to_string(mosi));
        phase_ = Phase::Command;
      }
      return;
    case Phase::MultiWriteToken:
      if (mosi == kStartMultiWrite) {
        wbuf_.clear();
        phase_ = Phase::MultiWriteData;
      } else if (mosi == kStopTran) {
        // One byte after the stop token the card goes busy while it finishes.
        out_.push_back(0xFF);
        busy_until_ = sched_.now() + cfg_.write_busy / 4;
        phase_ = Phase::Command;
      } else if (mosi == kStartBlock) {
        violation(sched_.now(), "single-block token in a multi-block write");
        phase_ = Phase::Command;
      } else if (mosi != 0xFF) {
        violation(sched_.now(), "expected a multi-block token, got " + std::to_string(mosi));
        phase_ = Phase::Command;
      }
      return;
    case Phase::WriteData:
    case Phase::MultiWriteData:
      wbuf_.push_back(mosi);
      if (wbuf_.size() == kBlock + 2) finish_write_block();
      return;
  }
}

void SdCard::finish_write_block() {
  bool multi = phase_ == Phase::MultiWriteData;
  phase_ = multi ? Phase::MultiWriteToken : Phase::Command;
  if (sched_.now() < busy_until_) violation(sched_.now(), "data sent while the card was busy");
  if (cfg_.refuse_writes) {
    if (!write_refusal_reported_) fault(sched_.now(), "refuse_writes: card write-protected");
    write_refusal_reported_ = true;
    event(sched_.now(), "write refused (write-protected), block " + std::to_string(block_));
    out_.push_back(kDataWriteError);
    return;
  }
  if (block_ >= n_blocks_) {
    out_.push_back(kDataWriteError);
    return;
  }
  if (cfg_.cut_after_writes && blocks_written_ >= *cfg_.cut_after_writes) {
    power_lost_ = true;  // this block never reaches the flash
    out_.clear();
    fault(sched_.now(), "cut_after_writes: power lost after " + std::to_string(blocks_written_) + " blocks");
    event(sched_.now(), "power cut while block " + std::to_string(block_) + " was written; card dead");
    return;
  }
  std::fseek(file_, static_cast<long>(block_ * kBlock), SEEK_SET);
  errno = 0;
  if (std::fwrite(wbuf_.data(), 1, kBlock, file_) != kBlock || std::fflush(file_) != 0) {
    if (image_error_.empty()) image_error_ = "'" + cfg_.image + "': " + std::strerror(errno ? errno : EIO);
    std::clearerr(file_);
    out_.push_back(kDataWriteError);
    return;
  }
  ++blocks_written_;
  ++block_;
  out_.push_back(kDataAccepted);
  busy_until_ = sched_.now() + cfg_.write_busy;
}

void SdCard::queue_block(uint64_t block) {
  uint8_t data[kBlock];
  std::fseek(file_, static_cast<long>(block * kBlock), SEEK_SET);
  if (std::fread(data, 1, kBlock, file_) != kBlock) std::memset(data, 0, kBlock);
  for (int i = 0; i < cfg_.read_latency_bytes; ++i) out_.push_back(0xFF);
  out_.push_back(kStartBlock);
  out_.insert(out_.end(), data, data + kBlock);
  uint16_t crc = crc16(data, kBlock);
  out_.push_back(static_cast<uint8_t>(crc >> 8));
  out_.push_back(static_cast<uint8_t>(crc));
  ++blocks_read_;
}

void SdCard::reply_register(const uint8_t* reg) {
  for (int i = 0; i < cfg_.read_latency_bytes; ++i) out_.push_back(0xFF);
  out_.push_back(kStartBlock);
  out_.insert(out_.end(), reg, reg + 16);
  uint16_t crc = crc16(reg, 16);
  out_.push_back(static_cast<uint8_t>(crc >> 8));
  out_.push_back(static_cast<uint8_t>(crc));
}

bool SdCard::address_to_block(uint32_t arg, uint64_t* block, uint8_t* r1) {
  bool block_addressed = cfg_.kind == SdKind::Sdhc;
  if (!block_addressed && arg % kBlock) {
    *r1 |= kAddressError;
    violation(sched_.now(), "byte address " + std::to_string(arg) + " not on a block boundary");
    return false;
  }
  *block = block_addressed ? arg : arg / kBlock;
  if (*block >= n_blocks_) {
    *r1 |= kParameterError;
    return false;
  }
  return true;
}

void SdCard::csd(uint8_t* r) const {
  std::memset(r, 0, 16);
  if (cfg_.kind == SdKind::Sdhc) {
    set_field(r, 126, 2, 1);
    set_field(r, 112, 8, 0x0E);   // TAAC
    set_field(r, 96, 8, 0x32);    // 25 MHz
    set_field(r, 84, 12, 0x5B5);  // command classes
    set_field(r, 80, 4, 9);
    uint64_t units = n_blocks_ / 1024;  // 512 KB units
    set_field(r, 48, 22, static_cast<uint32_t>(units ? units - 1 : 0));
  } else {
    set_field(r, 126, 2, cfg_.kind == SdKind::Mmc ? 2 : 0);
    set_field(r, 112, 8, 0x26);
    set_field(r, 96, 8, 0x32);
    set_field(r, 84, 12, 0x5F5);
    // Capacity = (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN.
    int bl = 9;
    uint64_t units = n_blocks_ / 512;  // with C_SIZE_MULT 7 and 512-byte blocks
    while (units > 4096 && bl < 11) {
      ++bl;
      units /= 2;
    }
    if (units > 4096) units = 4096;
    set_field(r, 80, 4, static_cast<uint32_t>(bl));
    set_field(r, 62, 12, static_cast<uint32_t>(units ? units - 1 : 0));
    set_field(r, 47, 3, 7);
  }
  set_field(r, 46, 1, 1);     // erase by block
  set_field(r, 39, 7, 0x7F);
  set_field(r, 26, 3, 2);     // write speed factor
  set_field(r, 22, 4, 9);     // 512-byte writes
  if (cfg_.refuse_writes) set_field(r, 13, 1, 1);  // permanent write protection
  seal(r);
}

void SdCard::cid(uint8_t* r) const {
  std::memset(r, 0, 16);
  r[0] = 0x1B;  // manufacturer
  r[1] = 'S';
  r[2] = 'M';
  std::memcpy(r + 3, "VELTR", 5);
  r[8] = 0x10;  // revision 1.0
  r[9] = 0x12;
  r[10] = 0x34;
  r[11] = 0x56;
  r[12] = 0x78;
  r[13] = 0x01;  // 2024
  r[14] = 0x88;  // August
  seal(r);
}

void SdCard::command(const uint8_t* f) {
  ++commands_;
  Command c{};
  c.index = f[0] & 0x3F;
  c.arg = (uint32_t(f[1]) << 24) | (uint32_t(f[2]) << 16) | (uint32_t(f[3]) << 8) | f[4];
  c.crc_ok = (f[5] >> 1) == crc7(f, 5);
  // With CRC off (SPI mode) cards take any last byte, end bit included.
  c.now = sched_.now();

  if (!spi_mode_) {
    // Still in SD mode: only a correctly protected CMD0 with CS low switches.
    if (c.index != 0 || !c.crc_ok) {
      violation(c.now, "command " + std::to_string(c.index) + " before the card entered SPI mode");
      return;
    }
    if (clocks_deselected_ < 74) violation(c.now, "fewer than 74 clocks with CS high before CMD0");
    spi_mode_ = true;
  }
  if (c.now < busy_until_ && c.index != 0) violation(c.now, "command " + std::to_string(c.index) + " while busy");

  c.app = app_next_;
  app_next_ = false;
  bool sd = cfg_.kind != SdKind::Mmc;
  c.r1 = idle_ ? kIdle : 0;
  out_.clear();
  out_.push_back(0xFF);  // NCR

  if (phase_ == Phase::ReadMulti) {
    if (c.index != 12) {
      violation(c.now, "command " + std::to_string(c.index) + " during a multi-block read");
    }
    phase_ = Phase::Command;
  }

  switch (c.index) {
    case 0: return go_idle();
    case 1: return sd ? refuse(c, kIllegal) : send_op_cond(c);
    case 8: return send_if_cond(c);
    case 9:
    case 10: return send_register(c);
    case 12: return stop_transmission(c);
    case 16: return set_blocklen(c);
    case 17:
    case 18:
    case 24:
    case 25: return data_transfer(c);
    case 23:
      if (!c.app || !sd) return refuse(c, kIllegal);
      out_.push_back(c.r1);
      return;
    case 41: return c.app && sd ? app_send_op_cond(c) : refuse(c, kIllegal);
    case 55:
      if (!sd) return refuse(c, kIllegal);
      app_next_ = true;
      out_.push_back(c.r1);
      return;
    case 58: return read_ocr(c);
    default: return refuse(c, kIllegal);
  }
}

void SdCard::ready_after_init(Nanos now) {
  if (!init_started_) init_started_ = now;
  if (now - *init_started_ < cfg_.init_time) return;
  if (!cfg_.never_ready) idle_ = false;
  else if (!stuck_idle_reported_) fault(now, "never_ready: stays in the idle state");
  stuck_idle_reported_ = true;
}

void SdCard::go_idle() {
  idle_ = true;
  init_started_.reset();
  high_capacity_requested_ = false;
  out_.push_back(kIdle);
}

void SdCard::send_op_cond(const Command& c) {
  ready_after_init(c.now);
  out_.push_back(idle_ ? kIdle : 0);
}

void SdCard::send_if_cond(const Command& c) {
  if (cfg_.kind != SdKind::Sdhc && cfg_.kind != SdKind::SdscV2) return refuse(c, kIllegal);
  if (!c.crc_ok) {
    violation(c.now, "CMD8 with a bad CRC");
    return refuse(c, kCrcError);
  }
  out_.push_back(c.r1);
  out_.push_back(0x00);
  out_.push_back(0x00);
  out_.push_back(static_cast<uint8_t>((c.arg >> 8) & 0x0F));
  if (cfg_.cmd8_echo && !cmd8_fault_reported_) fault(c.now, "cmd8_echo: wrong check pattern");
  cmd8_fault_reported_ = cmd8_fault_reported_ || cfg_.cmd8_echo.has_value();
  out_.push_back(cfg_.cmd8_echo.value_or(static_cast<uint8_t>(c.arg)));
}

void SdCard::send_register(const Command& c) {
  if (idle_) return refuse(c, kIllegal);
  out_.push_back(c.r1);
  uint8_t reg[16];
  c.index == 9 ? csd(reg) : cid(reg);
  reply_register(reg);
}

void SdCard::stop_transmission(const Command& c) {
  // The stuff byte, then R1b.
  out_.clear();
  out_.push_back(0xFF);
  out_.push_back(c.r1);
  busy_until_ = c.now + 20 * kUs;
}

void SdCard::set_blocklen(const Command& c) {
  if (idle_) return refuse(c, kIllegal);
  if (c.arg != kBlock && cfg_.kind != SdKind::Sdhc) return refuse(c, kParameterError);
  out_.push_back(c.r1);
}

void SdCard::data_transfer(const Command& c) {
  if (idle_) return refuse(c, kIllegal);
  last_data_address_ = c.arg;
  uint64_t block;
  uint8_t r = c.r1;
  if (!address_to_block(c.arg, &block, &r)) {
    out_.push_back(r);
    return;
  }
  out_.push_back(c.r1);
  block_ = block;
  if (c.index == 17) {
    queue_block(block_);
  } else if (c.index == 18) {
    phase_ = Phase::ReadMulti;
  } else {
    phase_ = c.index == 24 ? Phase::WriteToken : Phase::MultiWriteToken;
  }
}

void SdCard::app_send_op_cond(const Command& c) {
  if (c.arg & kHcsBit) high_capacity_requested_ = true;
  // A high-capacity card stays busy for a host that does not announce it can
  // address blocks.
  if (cfg_.kind == SdKind::Sdhc && !(c.arg & kHcsBit)) {
    out_.push_back(c.r1);
    return;
  }
  ready_after_init(c.now);
  out_.push_back(idle_ ? kIdle : 0);
}

void SdCard::read_ocr(const Command& c) {
  out_.push_back(c.r1);
  bool done = !idle_;
  bool ccs = done && cfg_.kind == SdKind::Sdhc;
  out_.push_back(static_cast<uint8_t>((done ? 0x80 : 0) | (ccs ? 0x40 : 0)));
  out_.push_back(0xFF);  // 2.7-3.6 V
  out_.push_back(0x80);
  out_.push_back(0x00);
}

}  // namespace sim
