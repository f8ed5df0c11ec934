#include "scenario/scenario.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace sim {

extern const char* const kDefaultScenarioText;  // generated from scenarios/default.json

Nanos parse_duration(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  if (i == 0) throw ScenarioError("bad duration '" + std::string(text) + "'");
  double value = std::stod(std::string(text.substr(0, i)));
  std::string_view unit = text.substr(i);
  double scale;
  if (unit.empty() || unit == "s") scale = 1e9;
  else if (unit == "ms") scale = 1e6;
  else if (unit == "us") scale = 1e3;
  else if (unit == "m" || unit == "min") scale = 60e9;
  else if (unit == "h") scale = 3600e9;
  else throw ScenarioError("bad duration unit in '" + std::string(text) + "'");
  if (value < 0 || value * scale > 1e18) throw ScenarioError("duration out of range: '" + std::string(text) + "'");
  return static_cast<Nanos>(value * scale);
}

Scenario Scenario::parse(std::string_view text, std::string_view origin) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, true, true);
  } catch (const nlohmann::json::parse_error& e) {
    throw ScenarioError(std::string(origin) + ": " + e.what());
  }
  if (!doc.is_object()) throw ScenarioError(std::string(origin) + ": the scenario must be a JSON object");
  return Scenario(std::move(doc));
}

Scenario Scenario::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ScenarioError("cannot read scenario file '" + path + "'");
  std::stringstream ss;
  ss << in.rdbuf();
  return parse(ss.str(), path);
}

Scenario Scenario::defaults() { return parse(kDefaultScenarioText, "default scenario"); }

Scenario Scenario::with(std::string_view patch) const {
  Scenario p = parse(patch, "scenario patch");
  nlohmann::json merged = doc_;
  merged.merge_patch(p.doc_);
  return Scenario(std::move(merged));
}

const nlohmann::json& Scenario::section(std::string_view key) const {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  auto it = doc_.find(key);
  return it == doc_.end() ? kEmpty : *it;
}

std::optional<Nanos> Scenario::duration() const {
  const auto& run = section("run");
  auto it = run.find("duration");
  if (it == run.end()) return std::nullopt;
  if (it->is_number()) return static_cast<Nanos>(it->get<double>() * 1e9);
  return parse_duration(it->get<std::string>());
}

std::optional<uint64_t> Scenario::cycles() const {
  const auto& run = section("run");
  auto it = run.find("cycles");
  if (it == run.end()) return std::nullopt;
  return it->get<uint64_t>();
}

uint64_t Scenario::seed() const { return get_or<uint64_t>(section("run"), "seed", 1); }

}  // namespace sim
