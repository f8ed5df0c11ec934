#include "scenario/scenario.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace sim {

extern const char* const kDefaultScenarioText;  // generated from scenarios/default.json
extern const char* const kScenarioSchemaText;   // generated from scenarios/scenario.schema.json

namespace {

using json = nlohmann::json;

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// reader wants only what follows.
std::string without_library_prefix(std::string what) {
  if (what.rfind("[json.exception.", 0) == 0)
    if (auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
  return what;
}

std::string pointer_text(const json::json_pointer& p) {
  std::string s = p.to_string();
  return s.empty() ? "/" : s;
}

// Parses JSON with comments, refusing a key given twice in one object (the
// library would keep the last silently).
json parse_json(std::string_view text, std::string_view origin) {
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string key;
    std::size_t index = 0;
  };
  std::vector<Frame> frames;
  std::string duplicate;
  auto where = [&frames] {
    json::json_pointer p;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i)
      p /= frames[i].object ? frames[i].key : std::to_string(frames[i].index);
    return p;
  };
  auto value_done = [&frames] {
    if (!frames.empty() && !frames.back().object) ++frames.back().index;
  };
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: frames.push_back({true, {}, {}}); break;
      case json::parse_event_t::array_start: frames.push_back({false, {}, {}}); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        frames.pop_back();
        value_done();
        break;
      case json::parse_event_t::key: {
        Frame& f = frames.back();
        f.key = parsed.get<std::string>();
        if (!f.keys.insert(f.key).second && duplicate.empty()) {
          frames.push_back({true, {}, {}});  // so that where() includes the key
          duplicate = pointer_text(where());
          frames.pop_back();
        }
        break;
      }
      case json::parse_event_t::value: value_done(); break;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), cb, true, true);
  } catch (const json::parse_error& e) {
    throw ScenarioError(std::string(origin) + ": " + without_library_prefix(e.what()));
  }
  if (!duplicate.empty()) throw ScenarioError(std::string(origin) + ": " + duplicate + ": given twice");
  return doc;
}

struct SchemaSet {
  SchemaSet() : doc(json::parse(kScenarioSchemaText)) {
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(doc);
    parser.populateSchema(adapter, schema);
  }
  json doc;
  valijson::Schema schema;
};

const SchemaSet& scenario_schema() {
  static const SchemaSet set;
  return set;
}

// The node a local "$ref" names (followed to the end), else `node` itself.
const json* resolve(const json& root, const json* node) {
  for (int hops = 0; node && node->is_object() && node->contains("$ref") && hops < 8; ++hops) {
    std::string ref = (*node)["$ref"].get<std::string>();
    if (ref.rfind("#", 0) != 0) return nullptr;
    json::json_pointer p(ref.substr(1));
    node = root.contains(p) ? &root.at(p) : nullptr;
  }
  return node;
}

// The node and every branch of its anyOf/oneOf, references resolved.
std::vector<const json*> alternatives(const json& root, const json* node) {
  std::vector<const json*> out;
  node = resolve(root, node);
  if (!node || !node->is_object()) return out;
  out.push_back(node);
  for (const char* key : {"anyOf", "oneOf"})
    if (auto it = node->find(key); it != node->end() && it->is_array())
      for (const auto& branch : *it)
        for (const json* n : alternatives(root, &branch)) out.push_back(n);
  return out;
}

std::vector<std::string> tokens(json::json_pointer p) {
  std::vector<std::string> out;
  for (; !p.empty(); p = p.parent_pointer()) out.insert(out.begin(), p.back());
  return out;
}

// The schema node that describes the value at `pointer` in `doc` (through
// references and anyOf/oneOf branches); null when there is none.
const json* schema_at(const json& root, const json& doc, const json::json_pointer& pointer) {
  const json* node = &root;
  const json* value = &doc;
  json::json_pointer walked;
  for (const std::string& token : tokens(pointer)) {
    bool index = value && value->is_array();
    const json* next = nullptr;
    for (const json* alt : alternatives(root, node)) {
      if (index && alt->contains("items") && (*alt)["items"].is_object()) next = &(*alt)["items"];
      if (!index && alt->contains("properties") && (*alt)["properties"].contains(token))
        next = &(*alt)["properties"][token];
      if (next) break;
    }
    if (!next) return nullptr;
    node = next;
    walked /= token;
    value = doc.contains(walked) ? &doc.at(walked) : nullptr;
  }
  return node;
}

// What a node accepts, in words: its title, else from its type, range or set.
std::string expected(const json& root, const json* node) {
  const json* n = resolve(root, node);
  if (!n || !n->is_object()) return "valid";
  if (auto t = n->find("title"); t != n->end()) return t->get<std::string>();
  if (auto e = n->find("enum"); e != n->end()) {
    std::string s = "one of ";
    for (std::size_t i = 0; i < e->size(); ++i) s += (i ? ", " : "") + (*e)[i].dump();
    return s;
  }
  if (auto c = n->find("const"); c != n->end()) return c->dump();
  for (const char* key : {"anyOf", "oneOf"}) {
    if (auto it = n->find(key); it != n->end()) {
      std::string s;
      for (const auto& branch : *it)
        if (std::string e = expected(root, &branch); e != "null") s += (s.empty() ? "" : " or ") + e;
      return s;
    }
  }
  std::string type = n->value("type", "");
  std::string range;
  if (n->contains("minimum")) range = " from " + (*n)["minimum"].dump();
  if (n->contains("exclusiveMinimum")) range = " above " + (*n)["exclusiveMinimum"].dump() + ",";
  if (n->contains("maximum"))
    range += (range.empty() ? " up to " : range.back() == ',' ? " at most " : " to ") + (*n)["maximum"].dump();
  if (!range.empty() && range.back() == ',') range.pop_back();
  if (type == "integer") return "a whole number" + range;
  if (type == "number") return "a number" + range;
  if (type == "boolean") return "true or false";
  if (type == "string") return "a string";
  if (type == "array") return "a list";
  if (type == "object") return "an object";
  if (type == "null") return "null";
  return "valid";
}

std::string shown(const json& v) {
  std::string s = v.dump();
  return s.size() > 40 ? s.substr(0, 37) + "..." : s;
}

std::string after(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : std::string();
}

// The JSON Schema type names a value matches.
bool has_type(const json& v, const std::string& type) {
  if (type == "integer") return v.is_number_integer();
  if (type == "number") return v.is_number();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  if (type == "null") return v.is_null();
  return false;
}

std::string check(const valijson::Schema& schema, const json& schema_doc, const json& value);
std::string check(const json& schema_doc, const json& value);

// One line for the most specific of valijson's errors: the field as a JSON
// pointer, the value found and what the schema wants there. `schema_doc` is
// the schema `doc` was checked against.
std::string explain(const json& schema_doc, const json& doc, const valijson::ValidationResults& results) {
  auto pointer_of = [](const std::vector<std::string>& context) {
    // "<root>", then "[name]" or "[index]" per level.
    json::json_pointer p;
    for (std::size_t i = 1; i < context.size(); ++i) {
      const std::string& c = context[i];
      p /= c.size() >= 2 ? c.substr(1, c.size() - 2) : c;
    }
    return p;
  };
  const valijson::ValidationResults::Error* best = nullptr;
  for (const auto& e : results)
    if (!best || e.context.size() > best->context.size()) best = &e;
  if (!best) return "/: not valid";
  // Inside a value that matches none of its alternatives, the errors of every
  // alternative are mixed: explain against the one alternative of the
  // value's type, or say what the alternatives are.
  const std::vector<std::string>* choice = nullptr;
  for (const auto& e : results)
    if (e.description.find("anyOf") != std::string::npos && e.context.size() <= best->context.size() &&
        std::equal(e.context.begin(), e.context.end(), best->context.begin()) &&
        (!choice || e.context.size() < choice->size()))
      choice = &e.context;
  if (choice) {
    json::json_pointer at = pointer_of(*choice);
    const json& value = doc.at(at);
    const json* node = schema_at(schema_doc, doc, at);
    std::vector<const json*> fits;
    if (node && (value.is_array() || value.is_object()))
      if (const json* n = resolve(schema_doc, node); n && n->contains("anyOf"))
        for (const auto& branch : (*n)["anyOf"])
          if (const json* b = resolve(schema_doc, &branch); b && has_type(value, b->value("type", "")))
            fits.push_back(b);
    // Lists of different things: tell them apart by their first entry.
    if (fits.size() > 1 && value.is_array() && !value.empty())
      std::erase_if(fits, [&](const json* b) {
        const json* items = b->contains("items") ? resolve(schema_doc, &(*b)["items"]) : nullptr;
        return !items || !has_type(value.front(), items->value("type", ""));
      });
    if (fits.size() == 1) {
      json sub = *fits.front();
      sub["definitions"] = schema_doc.at("definitions");
      std::string why = check(sub, value);
      if (!why.empty()) return pointer_text(at) == "/" ? why : at.to_string() + (why[0] == '/' && why[1] == ':' ? why.substr(1) : why);
    }
    return pointer_text(at) + ": " + shown(value) + " is not " + expected(schema_doc, node);
  }
  json::json_pointer pointer = pointer_of(best->context);
  const json* value = doc.contains(pointer) ? &doc.at(pointer) : nullptr;
  const json* node = schema_at(schema_doc, doc, pointer);
  const std::string& d = best->description;
  std::string field = pointer_text(pointer);
  if (std::string name = after(d, "Object contains a property that could not be validated using 'properties' or "
                                  "'additionalProperties' constraints: '");
      !name.empty()) {
    name.resize(name.size() - 2);  // "'."
    std::string known;
    for (const json* alt : alternatives(schema_doc, node))
      if (alt->contains("properties"))
        for (const auto& [k, _] : (*alt)["properties"].items()) known += (known.empty() ? "" : ", ") + k;
    return pointer_text(pointer / name) + ": no such field" + (known.empty() ? "" : " (known: " + known + ")");
  }
  if (std::string name = after(d, "Missing required property '"); !name.empty()) {
    name.resize(name.size() - 2);
    return pointer_text(pointer / name) + ": missing (required)";
  }
  std::string got = value ? shown(*value) : "the value";
  if (value && value->is_number_unsigned() && value->get<uint64_t>() > uint64_t(INT64_MAX))
    return field + ": " + got + " is too large, " + expected(schema_doc, node);
  if (!after(d, "Expected number greater than").empty())
    return field + ": " + got + " is below the least allowed, " + expected(schema_doc, node);
  if (!after(d, "Expected number less than").empty())
    return field + ": " + got + " is above the most allowed, " + expected(schema_doc, node);
  if (std::string n = after(d, "Array should contain no fewer than "); !n.empty())
    return field + ": needs at least " + n.substr(0, n.find(' ')) + " entries";
  if (std::string n = after(d, "Array should contain no more than "); !n.empty())
    return field + ": has more than " + n.substr(0, n.find(' ')) + " entries";
  if (std::string n = after(d, "String should be no more than "); !n.empty())
    return field + ": " + got + " is longer than " + n.substr(0, n.find(' ')) + " characters";
  if (std::string n = after(d, "String should be no fewer than "); !n.empty())
    return field + ": " + got + " is shorter than " + n.substr(0, n.find(' ')) + " characters";
  return field + ": " + got + " is not " + expected(schema_doc, node);
}

// Checks `value` against a schema: "" when it is valid, else one line as
// explain() makes it.
std::string check(const valijson::Schema& schema, const json& schema_doc, const json& value) {
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(value);
  return validator.validate(schema, target, &results) ? std::string() : explain(schema_doc, value, results);
}

std::string check(const json& schema_doc, const json& value) {
  valijson::Schema schema;
  valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
  valijson::adapters::NlohmannJsonAdapter schema_adapter(schema_doc);
  parser.populateSchema(schema_adapter, schema);
  return check(schema, schema_doc, value);
}

void validate(const json& doc, std::string_view origin) {
  const SchemaSet& s = scenario_schema();
  if (std::string why = check(s.schema, s.doc, doc); !why.empty()) throw ScenarioError(std::string(origin) + ": " + why);
}

// `patch` laid over `base`: an object's fields merge one by one, anything
// else (a number, a list, a null meaning "none") replaces what was there.
// The run's duration and cycles exclude each other: a patch that gives one
// of them alone sets the other to none.
void merge_into(json& base, const json& patch, bool top = true) {
  for (const auto& [key, value] : patch.items()) {
    auto it = base.find(key);
    if (value.is_object() && it != base.end() && it->is_object()) merge_into(*it, value, false);
    else base[key] = value;
  }
  if (!top || !patch.contains("run") || !patch["run"].is_object()) return;
  const json& run = patch["run"];
  for (auto [given, other] : {std::pair{"duration", "cycles"}, std::pair{"cycles", "duration"}})
    if (run.contains(given) && !run[given].is_null() && !run.contains(other)) base["run"][other] = nullptr;
}

// A scenario file's text. Bounded in size and in waiting, so that /dev/zero
// or a pipe that never writes is refused rather than read for ever.
constexpr std::size_t kMaxScenarioBytes = 4u << 20;
constexpr int kScenarioWaitMs = 5000;

std::string read_scenario_file(const std::string& path) {
  auto refuse = [&path](const std::string& why) { return ScenarioError("scenario file '" + path + "' " + why); };
  // Non-blocking, so that opening a FIFO no one writes to returns at once.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw refuse(std::string("cannot be read: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) throw refuse(std::string("cannot be read: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw refuse("is a directory");
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > kMaxScenarioBytes) throw refuse("is larger than 4 MiB");
    } else if (n == 0) {
      if (text.empty()) throw refuse("is empty");
      return text;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kScenarioWaitMs) == 0) throw refuse("gave nothing to read for 5 s");
    } else if (errno != EINTR) {
      throw refuse(std::string("cannot be read: ") + std::strerror(errno));
    }
  }
}

}  // namespace

Nanos parse_duration(std::string_view text) {
  auto bad = [text](const char* why) { return ScenarioError("bad duration '" + std::string(text) + "': " + why); };
  std::size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == 0) throw bad("expected a number with a unit, as 250ms, 90s, 15m, 24h");
  if (i < text.size() && text[i] == '.') {
    std::size_t frac = ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == frac) throw bad("expected digits after the point");
  }
  std::string number(text.substr(0, i));
  std::string_view unit = text.substr(i);
  double scale;
  if (unit.empty() || unit == "s") scale = 1e9;
  else if (unit == "ms") scale = 1e6;
  else if (unit == "us") scale = 1e3;
  else if (unit == "m" || unit == "min") scale = 60e9;
  else if (unit == "h") scale = 3600e9;
  else throw bad("the unit is one of us, ms, s, m, min, h");
  double value = std::strtod(number.c_str(), nullptr);
  if (!(value * scale <= 1e18)) throw bad("longer than 30 years");
  return static_cast<Nanos>(value * scale);
}

Scenario Scenario::parse(std::string_view text, std::string_view origin) {
  json doc = parse_json(text, origin);
  if (!doc.is_object()) throw ScenarioError(std::string(origin) + ": the scenario must be a JSON object");
  validate(doc, origin);
  return Scenario(std::move(doc), std::string(origin));
}

Scenario Scenario::load(const std::string& path) {
  json patch = parse_json(read_scenario_file(path), path);
  if (!patch.is_object()) throw ScenarioError(path + ": the scenario must be a JSON object");
  // The file alone first, so a mistake is named where the file has it.
  validate(patch, path);
  return defaults().merged(patch, path);
}

Scenario Scenario::defaults() { return parse(kDefaultScenarioText, "built-in default"); }

Scenario Scenario::with(std::string_view patch) const {
  json p = parse_json(patch, "scenario patch");
  if (!p.is_object()) throw ScenarioError("scenario patch: must be a JSON object");
  return merged(p, origin_);
}

Scenario Scenario::merged(const nlohmann::json& patch, std::string origin) const {
  json doc = doc_;
  merge_into(doc, patch);
  validate(doc, origin);
  return Scenario(std::move(doc), std::move(origin));
}

const nlohmann::json& Scenario::section(std::string_view key) const {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  auto it = doc_.find(key);
  return it == doc_.end() ? kEmpty : *it;
}

std::optional<Nanos> Scenario::duration() const {
  const auto& run = section("run");
  auto it = run.find("duration");
  if (it == run.end() || it->is_null()) return std::nullopt;
  return parse_duration(it->get<std::string>());
}

std::optional<uint64_t> Scenario::cycles() const {
  const auto& run = section("run");
  auto it = run.find("cycles");
  if (it == run.end() || it->is_null()) return std::nullopt;
  return it->get<uint64_t>();
}

uint64_t Scenario::seed() const { return get_or<uint64_t>(section("run"), "seed", 1); }

}  // namespace sim
