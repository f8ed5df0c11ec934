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

// "250ms", "90s", "15m", "24h" (a bare number is seconds); anything else,
// a negative value or more than 30 years throws ScenarioError.
Nanos parse_duration(std::string_view text);

// Every scenario document is checked against scenarios/scenario.schema.json
// (built in): an unknown field, a wrong type or a value out of range throws
// ScenarioError with one line naming the origin and the field's JSON pointer.

// A scenario file, like a patch, describes how its world differs from the
// default one: the fields it gives are laid over the built-in default
// scenario, an object's fields one by one, any other value (a list, a
// null meaning "none") replacing the default's. A run's duration and cycles
// exclude each other: a patch giving one of them alone sets the other to
// none.
class Scenario {
 public:
  // A whole scenario document, as it stands.
  static Scenario parse(std::string_view text, std::string_view origin = "scenario");
  // A scenario file laid over defaults(). The file is checked on its own
  // (the error names the file and the field) and merged; /dev/zero, a
  // FIFO no one writes to or a file over 4 MiB is refused, not waited for.
  static Scenario load(const std::string& path);
  // The built-in default scenario (a copy of scenarios/default.json made at
  // build time), so a run does not depend on the working directory.
  static Scenario defaults();

  // Returns a copy with `patch` (JSON text) laid over it as above; the
  // result is checked as a whole.
  Scenario with(std::string_view patch) const;

  // Where the scenario came from: its file, or "built-in default".
  const std::string& origin() const { return origin_; }

  // A section of the scenario; an empty object when absent.
  const nlohmann::json& section(std::string_view key) const;
  const nlohmann::json& doc() const { return doc_; }

  std::optional<Nanos> duration() const;
  std::optional<uint64_t> cycles() const;
  uint64_t seed() const;

 private:
  Scenario(nlohmann::json doc, std::string origin) : doc_(std::move(doc)), origin_(std::move(origin)) {}
  Scenario merged(const nlohmann::json& patch, std::string origin) const;
  nlohmann::json doc_;
  std::string origin_;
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
