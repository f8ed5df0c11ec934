#include "board/telemetry_log.h"

#include <nlohmann/json.hpp>

#include "board/board.h"
#include "devices/modem/eg21_modem.h"

namespace sim {

void TelemetryLog::poll() {
  auto* modem = board_.device<Eg21Modem>();
  InProcessBroker* broker = modem ? modem->in_process_broker() : nullptr;
  if (!broker) return;
  const auto& published = broker->published();
  for (; lte_seen_ < published.size(); ++lte_seen_) {
    const PublishRecord& m = published[lte_seen_];
    nlohmann::ordered_json line = {{"t", static_cast<double>(m.time) / kSec},
                                   {"link", "lte"},
                                   {"topic", m.topic},
                                   {"qos", m.qos},
                                   {"retain", m.retain},
                                   {"payload", m.payload}};
    // A byte that is not UTF-8 cannot stand in a JSON string; it shows as U+FFFD.
    out_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  out_.flush();
}

}  // namespace sim
