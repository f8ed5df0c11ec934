// The EG21 model's identity, signal, clock and GNSS commands.
#include <cmath>
#include <cstdio>

#include "devices/modem/eg21_modem.h"
#include "devices/modem/eg21_text.h"

namespace sim {

using namespace eg21;

// The commands that ask or set the module itself; the line and the MQTT
// client take theirs before this.
Eg21Modem::Reply Eg21Modem::query(const std::string& head, const std::string& tail,
                                  const std::vector<std::string>& args) {
  const Nanos lat = cfg_.latency;
  if (head == "I" || head == "I0") {
    return {"\r\nQuectel\r\nEG21\r\nRevision: " + cfg_.revision + "\r\n" + kOk, lat};
  }
  if (head == "+CGSN" || head == "+GSN") return {info(cfg_.imei) + kOk, lat};
  if (head == "+CSQ") return {info("+CSQ: " + std::to_string(cfg_.rssi) + "," + std::to_string(cfg_.ber)) + kOk, lat};
  if (head == "+CMEE" || head == "+CPIN" || head == "+QURCCFG") {
    if (head == "+CPIN" && tail == "?") return {info("+CPIN: READY") + kOk, lat};
    return {kOk, lat};
  }
  if (head == "+CTZU") {
    if (tail == "?") return {info("+CTZU: " + std::to_string(ctzu_)) + kOk, lat};
    auto v = args.size() == 1 ? to_int(args[0]) : std::nullopt;
    if (!v || *v < 0 || *v > 3) return {kError, lat};
    ctzu_ = *v;
    return {kOk, lat};
  }
  if (head == "+CCLK") {
    if (tail != "?") return {kError, lat};
    return {info("+CCLK: \"" + clock_text() + "\"") + kOk, lat};
  }
  if (head == "+QGPS") {
    if (tail == "?") return {info(std::string("+QGPS: ") + (gnss_on_ ? "1" : "0")) + kOk, lat};
    auto v = !args.empty() ? to_int(args[0]) : std::nullopt;
    if (!v || *v < 1 || *v > 4) return {cme(501), lat};  // GNSS modes are 1-4; off is AT+QGPSEND
    if (gnss_on_) return {cme(504), lat};
    gnss_on_ = true;
    gnss_on_at_ = now();
    emit("GNSS on");
    return {kOk, lat};
  }
  if (head == "+QGPSEND") {
    if (!gnss_on_) return {cme(505), lat};
    gnss_on_ = false;
    emit("GNSS off");
    return {kOk, lat};
  }
  if (head == "+QGPSLOC") {
    int mode = 0;
    if (!args.empty()) {
      auto v = to_int(args[0]);
      if (!v || *v < 0 || *v > 2) return {cme(501), lat};
      mode = *v;
    } else if (tail == "?") {
      mode = 0;
    }
    return qgpsloc(mode);
  }
  if (head == "+QPOWD") {
    uint64_t e = ++epoch_;
    sched_.after(kPowerDownTime, [this, e] {
      if (e == epoch_) switch_off("AT+QPOWD");
    });
    return {kOk + info("POWERED DOWN"), lat};
  }
  return {kError, lat};
}

std::string Eg21Modem::clock_text() const {
  int64_t secs = static_cast<int64_t>(now() / kSec);
  int zone = cfg_.zone_quarters;
  int64_t t;
  if (cfg_.network_time) {
    t = *cfg_.network_time + secs;
  } else {
    // Without network time the module counts from its own epoch since boot.
    t = parse_time("1980-01-06 00:00:00") + static_cast<int64_t>((now() - ready_at_) / kSec);
    zone = 0;
  }
  Civil c = civil(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d,%02d:%02d:%02d%c%02d", c.year % 100, c.month, c.day, c.hour,
                c.minute, c.second, zone < 0 ? '-' : '+', std::abs(zone));
  return buf;
}

Eg21Modem::Reply Eg21Modem::qgpsloc(int mode) {
  const Nanos lat = cfg_.latency;
  if (!gnss_on_) return {cme(505), lat};
  if (!cfg_.gnss.fix_after || now() < gnss_on_at_ + *cfg_.gnss.fix_after) return {cme(516), lat};
  int64_t base = cfg_.network_time ? *cfg_.network_time - cfg_.zone_quarters * 900LL : parse_time("2024-01-01 00:00:00");
  Civil u = civil(base + static_cast<int64_t>(now() / kSec));
  const auto& g = cfg_.gnss;
  char utc[16], date[16], la[24], lo[24];
  std::snprintf(utc, sizeof utc, "%02d%02d%02d.0", u.hour, u.minute, u.second);
  std::snprintf(date, sizeof date, "%02d%02d%02d", u.day, u.month, u.year % 100);
  if (mode == 2) {
    std::snprintf(la, sizeof la, "%.5f", g.latitude);
    std::snprintf(lo, sizeof lo, "%.5f", g.longitude);
  } else {
    auto dm = [](double v, int deg_digits, int decimals, char pos, char neg, bool comma, char* out, size_t n) {
      double a = std::fabs(v);
      int d = static_cast<int>(a);
      double m = (a - d) * 60.0;
      std::snprintf(out, n, comma ? "%0*d%0*.*f,%c" : "%0*d%0*.*f%c", deg_digits, d, decimals + 3, decimals, m,
                    v < 0 ? neg : pos);
    };
    dm(g.latitude, 2, mode == 0 ? 4 : 6, 'N', 'S', mode == 1, la, sizeof la);
    dm(g.longitude, 3, mode == 0 ? 4 : 6, 'E', 'W', mode == 1, lo, sizeof lo);
  }
  char line[160];
  std::snprintf(line, sizeof line, "+QGPSLOC: %s,%s,%s,1.2,%.1f,3,0.00,0.0,0.0,%s,%02d", utc, la, lo, g.altitude, date,
                g.satellites);
  return {info(line) + kOk, lat};
}

}  // namespace sim
