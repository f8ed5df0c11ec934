// The JSON writer fed trees built from the input: member names and string
// values of any bytes, numbers of any bit pattern, objects nested in
// objects. Every printed document must pass a strict parser, keep its
// members in order, and carry each value as written (strings whose bytes are
// well-formed UTF-8 unchanged, other bytes as U+FFFD; numbers within four
// significant digits, finite values as finite numbers, the rest as null).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cJSON.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  std::string text() {
    size_t len = byte() % 24;
    std::string s;
    while (len-- && n) {
      char c = static_cast<char>(byte());
      if (c == '\0') c = '0';  // the writer takes C strings
      s += c;
    }
    return s;
  }
  double number() {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | byte();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
};

// What a member must read back as.
struct Expect {
  std::string name;
  enum { Number, String, Object } kind;
  double number = 0;
  std::string text;
  std::vector<Expect> members;
};

// Bytes of the well-formed UTF-8 sequence at `s[i]` (Unicode table 3-7), 0
// when none starts there.
size_t well_formed(const std::string& s, size_t i) {
  auto b = [&](size_t k) { return k < s.size() ? static_cast<uint8_t>(s[k]) : 0; };
  auto in = [](uint8_t v, uint8_t lo, uint8_t hi) { return v >= lo && v <= hi; };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  if (in(c, 0xC2, 0xDF)) return in(b(i + 1), 0x80, 0xBF) ? 2 : 0;
  if (in(c, 0xE0, 0xEF)) {
    uint8_t lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return in(b(i + 1), lo, hi) && in(b(i + 2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(c, 0xF0, 0xF4)) {
    uint8_t lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(b(i + 1), lo, hi) && in(b(i + 2), 0x80, 0xBF) && in(b(i + 3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// The text a value must read back as: well-formed sequences unchanged, every
// byte that starts none as U+FFFD.
std::string sanitised(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = well_formed(s, i);
    if (n) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

[[noreturn]] void fail(const char* what, const std::string& doc) {
  fprintf(stderr, "%s\n%s\n", what, doc.c_str());
  abort();
}

void check(const nlohmann::ordered_json& obj, const std::vector<Expect>& want, const std::string& doc) {
  if (!obj.is_object() || obj.size() > want.size()) fail("not the object built", doc);
  // A parser keeps one of duplicate names: only the last one is compared.
  std::vector<const Expect*> unique;
  for (const auto& e : want) {
    bool later = false;
    for (const auto& f : want) later |= (&f > &e && sanitised(f.name) == sanitised(e.name));
    if (!later) unique.push_back(&e);
  }
  if (obj.size() != unique.size()) fail("member count", doc);
  for (const Expect* e : unique) {
    auto it = obj.find(sanitised(e->name));
    if (it == obj.end()) fail("member missing", doc);
    switch (e->kind) {
      case Expect::Number:
        if (!std::isfinite(e->number)) {
          if (!it->is_null()) fail("non-finite number not null", doc);
        } else {
          if (!it->is_number()) fail("finite number not a number", doc);
          double got = it->get<double>();
          if (!std::isfinite(got) || std::fabs(got - e->number) > std::fabs(e->number) * 5e-4 + 1e-300)
            fail("number not kept", doc);
        }
        break;
      case Expect::String:
        if (!it->is_string() || it->get<std::string>() != sanitised(e->text)) fail("string not kept", doc);
        break;
      case Expect::Object: check(*it, e->members, doc); break;
    }
  }
}

// Adds members to `obj` as the input says, at most a few levels deep.
void build(Reader& in, cJSON* obj, std::vector<Expect>& want, int depth) {
  while (in.n && want.size() < 16) {
    uint8_t op = in.byte();
    if (op == 0xFF) return;  // end of this object
    Expect e;
    e.name = in.text();
    switch (op % 3) {
      case 0:
        e.kind = Expect::Number;
        e.number = in.number();
        if (!cJSON_AddNumberToObject(obj, e.name.c_str(), e.number)) abort();
        break;
      case 1:
        e.kind = Expect::String;
        e.text = in.text();
        if (!cJSON_AddStringToObject(obj, e.name.c_str(), e.text.c_str())) abort();
        break;
      default: {
        if (depth >= 4) continue;
        e.kind = Expect::Object;
        cJSON* child = cJSON_CreateObject();
        if (!child) abort();
        build(in, child, e.members, depth + 1);
        if (!cJSON_AddItemToObject(obj, e.name.c_str(), child)) abort();
        break;
      }
    }
    want.push_back(std::move(e));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  cJSON* root = cJSON_CreateObject();
  if (!root) return 0;
  std::vector<Expect> want;
  build(in, root, want, 0);
  char* text = cJSON_Print(root);
  if (!text) abort();
  std::string doc = text;
  global_hooks.deallocate(text);
  cJSON_Delete(root);
  // Strict: no NaN/Infinity literals, no numbers beyond the double range,
  // strings of well-formed UTF-8.
  nlohmann::ordered_json parsed;
  try {
    parsed = nlohmann::ordered_json::parse(doc);
  } catch (const std::exception& e) {
    fail(e.what(), doc);
  }
  check(parsed, want, doc);
  return 0;
}
