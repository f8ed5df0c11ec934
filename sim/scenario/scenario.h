// The world the board lives in, read from JSON with comments. Each device
// model reads its own section; the run section holds the limits.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "scheduler.h"

namespace sim {

struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "250ms", "90s", "15m", "24h" (a bare number is seconds).
Nanos parse_duration(std::string_view text);

class Scenario {
 public:
  static Scenario parse(std::string_view text, std::string_view origin = "scenario");
  static Scenario load(const std::string& path);
  // The built-in default scenario (scenarios/default.json).
  static Scenario defaults();

  // Returns a copy with `patch` (JSON text, RFC 7386 merge patch) applied.
  Scenario with(std::string_view patch) const;

  // A section of the scenario; an empty object when absent.
  const nlohmann::json& section(std::string_view key) const;
  const nlohmann::json& doc() const { return doc_; }

  std::optional<Nanos> duration() const;
  std::optional<uint64_t> cycles() const;
  uint64_t seed() const;

 private:
  explicit Scenario(nlohmann::json doc) : doc_(std::move(doc)) {}
  nlohmann::json doc_;
};

// Reads `key` from a section with a default, reporting a wrong type clearly.
template <class T>
T get_or(const nlohmann::json& section, std::string_view key, T fallback) {
  auto it = section.find(key);
  if (it == section.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    throw ScenarioError("scenario field '" + std::string(key) + "' has the wrong type");
  }
}

}  // namespace sim
