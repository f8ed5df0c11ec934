#include "board/telemetry_log.h"

#include <nlohmann/json.hpp>

#include "board/board.h"
#include "devices/modem/eg21_modem.h"
#include "devices/wifi/esp_at_module.h"

namespace sim {

namespace {

void write_new(std::ostream& out, const MessageLog* broker, std::size_t& seen) {
  if (!broker) return;
  const auto& published = broker->published();
  for (; seen < published.size(); ++seen) {
    const PublishRecord& m = published[seen];
    nlohmann::ordered_json line = {{"t", static_cast<double>(m.time) / kSec},
                                   {"link", broker->link_of(seen)},
                                   {"topic", m.topic},
                                   {"qos", m.qos},
                                   {"retain", m.retain},
                                   {"payload", m.payload}};
    // A byte that is not UTF-8 cannot stand in a JSON string; it shows as U+FFFD.
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
}

}  // namespace

void TelemetryLog::poll() {
  auto* modem = board_.device<Eg21Modem>();
  auto* wifi = board_.device<EspAtModule>();
  const MessageLog* by_modem = modem ? modem->broker().messages() : nullptr;
  const MessageLog* by_wifi = wifi ? wifi->broker().messages() : nullptr;
  write_new(out_, by_modem, modem_seen_);
  if (by_wifi != by_modem) write_new(out_, by_wifi, wifi_seen_);
  out_.flush();
}

}  // namespace sim
