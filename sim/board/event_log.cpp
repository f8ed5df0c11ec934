#include "board/event_log.h"

#include <nlohmann/json.hpp>

namespace sim {

void EventLog::add(Nanos t, std::string_view source, std::string text, std::string_view kind) {
  Entry e{t, std::string(source), std::move(text), std::string(kind)};
  for (auto& s : sinks_) s(e);
  if (keep_) entries_.push_back(std::move(e));
}

std::vector<std::string> EventLog::texts(std::string_view source) const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.source == source) out.push_back(e.text);
  return out;
}

std::string EventLog::format(const Entry& e) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%12.6f] ", static_cast<double>(e.time) / 1e9);
  std::string line = stamp;
  line += e.source;
  line.append(e.source.size() < 6 ? 6 - e.source.size() : 1, ' ');
  line += e.text;
  return line;
}

std::string EventLog::json(const Entry& e) {
  nlohmann::ordered_json j = {{"t", static_cast<double>(e.time) / 1e9}, {"source", e.source}, {"text", e.text}};
  if (!e.kind.empty()) j["kind"] = e.kind;
  // Model texts may quote bytes off a serial line: not UTF-8 shows as U+FFFD.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace sim
