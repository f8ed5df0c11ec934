#include "board/telemetry_log.h"

#include <nlohmann/json.hpp>

#include "board/board.h"
#include "devices/modem/eg21_modem.h"
#include "devices/wifi/esp_at_module.h"

namespace sim {

TelemetryLog::TelemetryLog(Board& board, std::ostream& out, bool wall_clock)
    : sink_(std::make_shared<Sink>(Sink{out})) {
  auto* modem = board.device<Eg21Modem>();
  auto* wifi = board.device<EspAtModule>();
  MessageLog* by_modem = modem ? modem->broker().messages() : nullptr;
  MessageLog* by_wifi = wifi ? wifi->broker().messages() : nullptr;
  std::weak_ptr<Sink> weak = sink_;
  auto write = [weak, wall_clock](const PublishRecord& m, const std::string& link) {
    auto sink = weak.lock();
    if (!sink) return;
    nlohmann::ordered_json line = {{"t", static_cast<double>(m.time) / kSec},
                                   {"link", link},
                                   {"topic", m.topic},
                                   {"qos", m.qos},
                                   {"retain", m.retain},
                                   {"payload", m.payload}};
    if (wall_clock) line["wall"] = m.wall_sent;
    // A byte that is not UTF-8 cannot stand in a JSON string; it shows as U+FFFD.
    sink->out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    ++sink->written;
  };
  // Both links' clients may share one broker's record.
  if (by_modem) by_modem->on_record(write);
  if (by_wifi && by_wifi != by_modem) by_wifi->on_record(write);
}

void TelemetryLog::poll() { sink_->out.flush(); }

}  // namespace sim
