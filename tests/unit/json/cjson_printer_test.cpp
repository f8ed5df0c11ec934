// The JSON writer's formatted text, number and string rules, and its
// allocation behaviour, checked against a real parser.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cJSON.h"
#include "unit/json/counting_hooks.h"

namespace {

using json_test::CountingHooks;

struct TextDeleter {
  void operator()(char* p) const { global_hooks.deallocate(p); }
};
using Text = std::unique_ptr<char, TextDeleter>;

std::string print(const cJSON* item) {
  Text t(cJSON_Print(item));
  return t ? std::string(t.get()) : std::string("<null>");
}

std::string print_single_number(double d) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "v", d);
  std::string s = print(root);
  cJSON_Delete(root);
  return s;
}

// ---- Numbers ------------------------------------------------------------

struct NumberCase {
  const char* name;
  double value;
  const char* text;
};
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class NumberRule : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberRule, PrintsAndParsesBack) {
  const NumberCase& c = GetParam();
  std::string doc = print_single_number(c.value);
  EXPECT_EQ(doc, std::string("{\n\t\"v\":\t") + c.text + "\n}");

  nlohmann::json j = nlohmann::json::parse(doc);
  if (std::isfinite(c.value)) {
    double got = j.at("v").get<double>();
    // Four significant digits at most: within half a unit of the fourth.
    EXPECT_NEAR(got, c.value, std::fabs(c.value) * 5e-4) << doc;
  } else {
    EXPECT_TRUE(j.at("v").is_null()) << doc;
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kMax = std::numeric_limits<double>::max();
const double kMinNormal = std::numeric_limits<double>::min();
const double kTrueMin = std::numeric_limits<double>::denorm_min();

INSTANTIATE_TEST_SUITE_P(
    Cases, NumberRule,
    ::testing::Values(NumberCase{"whole", 25.0, "25"}, NumberCase{"half", 0.5, "0.5"},
                      NumberCase{"float_temperature", static_cast<double>(25.37f), "25.37"},
                      NumberCase{"float_voltage", static_cast<double>(3.7f), "3.7"},
                      NumberCase{"pressure", 101.325, "101.3"}, NumberCase{"large", 12345.6, "1.235e+04"},
                      NumberCase{"int_max", 2147483647.0, "2147483647"},
                      NumberCase{"int_min", -2147483648.0, "-2147483648"},
                      NumberCase{"beyond_int", 3e9, "3e+09"}, NumberCase{"below_int", -3e9, "-3e+09"},
                      NumberCase{"negative_fraction", -0.25, "-0.25"}, NumberCase{"small", 1.5e-5, "1.5e-05"},
                      NumberCase{"zero", 0.0, "0"}, NumberCase{"negative_zero", -0.0, "0"},
                      NumberCase{"nan", kNaN, "null"}, NumberCase{"infinity", kInf, "null"},
                      NumberCase{"minus_infinity", -kInf, "null"},
                      // At the ends of the double range every finite value stays a finite number.
                      NumberCase{"largest_double", kMax, "1.797e+308"},
                      NumberCase{"lowest_double", -kMax, "-1.797e+308"},
                      NumberCase{"three_digits_past_the_range", 1.7962e308, "1.796e+308"},
                      NumberCase{"four_digits_past_the_range", 1.7975e308, "1.797e+308"},
                      NumberCase{"below_the_edge", 1.7966e307, "1.797e+307"},
                      NumberCase{"smallest_normal", kMinNormal, "2.225e-308"},
                      NumberCase{"smallest_subnormal", kTrueMin, "4.94e-324"},
                      NumberCase{"negative_smallest_subnormal", -kTrueMin, "-4.94e-324"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NumberItem, IntValueSaturatesAndTruncates) {
  struct {
    double in;
    int want;
  } cases[] = {{3e9, INT_MAX}, {-3e9, INT_MIN}, {2147483647.0, INT_MAX}, {-2147483648.0, INT_MIN},
               {-2.7, -2},     {2.7, 2},        {kInf, INT_MAX},         {-kInf, INT_MIN},
               {kNaN, 0}};
  for (auto& c : cases) {
    cJSON* n = cJSON_CreateNumber(c.in);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->valueint, c.want) << c.in;
    EXPECT_EQ(n->type, cJSON_Number);
    cJSON_Delete(n);
  }
}

// ---- Layout -------------------------------------------------------------

TEST(Layout, EmptyObject) {
  cJSON* root = cJSON_CreateObject();
  EXPECT_EQ(print(root), "{\n}");
  cJSON_Delete(root);
}

TEST(Layout, NestedObjectsIndentByTabs) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "a", 1);
  cJSON* inner = cJSON_CreateObject();
  cJSON_AddStringToObject(inner, "b", "x");
  ASSERT_EQ(cJSON_AddItemToObject(inner, "e", cJSON_CreateObject()), 1);
  ASSERT_EQ(cJSON_AddItemToObject(root, "n", inner), 1);
  cJSON_AddStringToObject(root, "a", "dup");  // duplicates are kept, in order

  std::string doc = print(root);
  EXPECT_EQ(doc,
            "{\n"
            "\t\"a\":\t1,\n"
            "\t\"n\":\t{\n"
            "\t\t\"b\":\t\"x\",\n"
            "\t\t\"e\":\t{\n"
            "\t\t}\n"
            "\t},\n"
            "\t\"a\":\t\"dup\"\n"
            "}");
  EXPECT_TRUE(nlohmann::json::accept(doc));
  cJSON_Delete(root);
}

TEST(Layout, SiblingLinksKeepInsertionOrder) {
  cJSON* root = cJSON_CreateObject();
  cJSON* a = cJSON_AddNumberToObject(root, "a", 1);
  EXPECT_EQ(a->prev, a);  // a lone child is its own last
  cJSON* b = cJSON_AddNumberToObject(root, "b", 2);
  cJSON* c = cJSON_AddNumberToObject(root, "c", 3);
  EXPECT_EQ(root->child, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->next, c);
  EXPECT_EQ(c->next, nullptr);
  EXPECT_EQ(a->prev, c);
  EXPECT_EQ(c->prev, b);
  EXPECT_EQ(b->prev, a);
  cJSON_Delete(root);
}

// Kinds the publishers never create, built by hand: each must still print.
TEST(Layout, OtherKinds) {
  cJSON* root = cJSON_CreateObject();
  cJSON* arr = cJSON_CreateObject();
  arr->type = cJSON_Array;
  cJSON* e1 = cJSON_CreateNumber(1);
  cJSON* e2 = cJSON_CreateString("s");
  arr->child = e1;
  e1->next = e2;
  e1->prev = e2;
  e2->prev = e1;
  cJSON_AddItemToObject(root, "arr", arr);
  cJSON* t = cJSON_CreateObject();
  t->type = cJSON_True;
  cJSON_AddItemToObject(root, "t", t);
  cJSON* f = cJSON_CreateObject();
  f->type = cJSON_False;
  cJSON_AddItemToObject(root, "f", f);
  cJSON* n = cJSON_CreateObject();
  n->type = cJSON_NULL;
  cJSON_AddItemToObject(root, "n", n);
  cJSON* raw = cJSON_CreateString("{\"r\":1}");
  raw->type = cJSON_Raw;
  cJSON_AddItemToObject(root, "raw", raw);

  std::string doc = print(root);
  EXPECT_EQ(doc,
            "{\n\t\"arr\":\t[1, \"s\"],\n\t\"t\":\ttrue,\n\t\"f\":\tfalse,\n\t\"n\":\tnull,\n\t\"raw\":\t{\"r\":1}\n}");
  EXPECT_EQ(nlohmann::json::parse(doc)["raw"]["r"], 1);

  raw->type = cJSON_Invalid;
  EXPECT_EQ(cJSON_Print(root), nullptr);  // nothing to print for an invalid item
  cJSON_Delete(root);
}

// ---- Strings ------------------------------------------------------------

struct StringCase {
  const char* name;
  std::string in;
  std::string out;     // the JSON text, quotes included
  std::string parsed;  // what a strict parser reads back
};

void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class StringRule : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringRule, EscapesValuesAndNames) {
  const StringCase& c = GetParam();
  cJSON* root = cJSON_CreateObject();
  ASSERT_NE(cJSON_AddStringToObject(root, c.in.c_str(), c.in.c_str()), nullptr);
  std::string doc = print(root);
  EXPECT_EQ(doc, "{\n\t" + c.out + ":\t" + c.out + "\n}");
  nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << "a strict parser refuses " << doc;
  EXPECT_EQ(j.at(c.parsed).get<std::string>(), c.parsed);
  cJSON_Delete(root);
}

const std::string kFffd = "\xef\xbf\xbd";
const std::string kSpaceAndControls = [] {
  std::string t = " ";
  for (char c = 1; c < 0x20; ++c) t += c;
  return t + "\x7f";
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, StringRule,
    ::testing::Values(StringCase{"plain", "Device-ID", "\"Device-ID\"", "Device-ID"},
                      StringCase{"empty", "", "\"\"", ""},
                      StringCase{"quote", "a\"b", "\"a\\\"b\"", "a\"b"},
                      StringCase{"backslash", "a\\b", "\"a\\\\b\"", "a\\b"},
                      StringCase{"named_controls", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
                      StringCase{"other_controls", std::string("\x01\x1f\x1b", 3), "\"\\u0001\\u001f\\u001b\"",
                                 std::string("\x01\x1f\x1b", 3)},
                      StringCase{"utf8", "25\xc2\xb0" "C", "\"25\xc2\xb0" "C\"", "25\xc2\xb0" "C"},
                      StringCase{"four_byte_utf8", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
                      // Bytes from a modem reply that are no UTF-8: each becomes U+FFFD.
                      StringCase{"high_bytes", "\x80\xff\x7f", "\"\\ufffd\\ufffd\x7f\"", kFffd + kFffd + "\x7f"},
                      StringCase{"cut_sequence", "86\xc2", "\"86\\ufffd\"", "86" + kFffd},
                      StringCase{"overlong_slash", "\xc0\xaf", "\"\\ufffd\\ufffd\"", kFffd + kFffd},
                      StringCase{"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", kFffd + kFffd + kFffd},
                      StringCase{"above_10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"",
                                 kFffd + kFffd + kFffd + kFffd},
                      // A space stays as it is; every control byte (the text ends at NUL) is escaped,
                      // the five with a name of their own by name, DEL is no control for JSON.
                      StringCase{"space_and_every_control_byte", kSpaceAndControls,
                                 "\" \\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e"
                                 "\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a"
                                 "\\u001b\\u001c\\u001d\\u001e\\u001f\x7f\"",
                                 kSpaceAndControls}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StringRule, NullValueTextPrintsEmpty) {
  cJSON* root = cJSON_CreateObject();
  cJSON* s = cJSON_AddStringToObject(root, "k", "v");
  global_hooks.deallocate(s->valuestring);
  s->valuestring = nullptr;
  EXPECT_EQ(print(root), "{\n\t\"k\":\t\"\"\n}");
  cJSON_Delete(root);
}

// ---- Allocation ---------------------------------------------------------

TEST(Allocation, ItemsAndCopiesGoThroughTheHooks) {
  CountingHooks hooks;
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "name", "value");
  EXPECT_EQ(hooks.blocks_held(), 4u);  // two items, the name and the value
  EXPECT_EQ(hooks.bytes_held(), 2 * sizeof(cJSON) + 5 + 6);
  char* text = cJSON_Print(root);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(hooks.bytes_held(), 2 * sizeof(cJSON) + 11 + std::strlen(text) + 1);  // shrunk to fit
  global_hooks.deallocate(text);
  cJSON_Delete(root);
  EXPECT_EQ(hooks.bytes_held(), 0u);
  EXPECT_EQ(hooks.foreign_frees(), 0);
}

TEST(Allocation, InsertionRefusalsLeaveNothingBehind) {
  CountingHooks hooks;
  cJSON* obj = cJSON_CreateObject();
  const std::size_t base = hooks.bytes_held();

  EXPECT_EQ(cJSON_AddNumberToObject(nullptr, "n", 1), nullptr);
  EXPECT_EQ(cJSON_AddStringToObject(nullptr, "n", "s"), nullptr);
  EXPECT_EQ(cJSON_AddNumberToObject(obj, nullptr, 1), nullptr);
  EXPECT_EQ(cJSON_AddStringToObject(obj, "n", nullptr), nullptr);
  EXPECT_EQ(cJSON_AddItemToObject(obj, "self", obj), 0);
  EXPECT_EQ(cJSON_AddItemToObject(obj, "n", nullptr), 0);
  EXPECT_EQ(hooks.bytes_held(), base);
  EXPECT_EQ(obj->child, nullptr);

  // Refuse each allocation an insertion makes in turn.
  for (long k = 0; k < 3; ++k) {
    hooks.fail_request(hooks.requests() + k);
    EXPECT_EQ(cJSON_AddStringToObject(obj, "name", "value"), nullptr) << k;
    EXPECT_EQ(hooks.bytes_held(), base) << k;
    EXPECT_EQ(obj->child, nullptr) << k;
  }
  for (long k = 0; k < 2; ++k) {
    hooks.fail_request(hooks.requests() + k);
    EXPECT_EQ(cJSON_AddNumberToObject(obj, "name", 2.5), nullptr) << k;
    EXPECT_EQ(hooks.bytes_held(), base) << k;
  }
  // A refused name copy leaves the item with its caller.
  hooks.fail_request(-1);
  cJSON* nested = cJSON_CreateObject();
  hooks.fail_request(hooks.requests());
  EXPECT_EQ(cJSON_AddItemToObject(obj, "nested", nested), 0);
  EXPECT_EQ(obj->child, nullptr);
  cJSON_Delete(nested);
  cJSON_Delete(obj);
  EXPECT_EQ(hooks.bytes_held(), 0u);
}

TEST(Allocation, RenamingFreesTheOldName) {
  CountingHooks hooks;
  cJSON* a = cJSON_CreateObject();
  cJSON* b = cJSON_CreateObject();
  cJSON* n = cJSON_AddNumberToObject(a, "first-name", 1);
  // Moved by hand: unlink from a, then insert into b under a new name.
  a->child = nullptr;
  ASSERT_EQ(cJSON_AddItemToObject(b, "x", n), 1);
  EXPECT_STREQ(n->string, "x");
  cJSON_Delete(a);
  cJSON_Delete(b);
  EXPECT_EQ(hooks.bytes_held(), 0u);
}

TEST(Allocation, DeleteSkipsWhatIsNotOwned) {
  static char kName[] = "const-name";
  static char kValue[] = "borrowed";
  CountingHooks hooks;
  cJSON* root = cJSON_CreateObject();
  cJSON* s = cJSON_CreateObject();
  s->type = cJSON_String | cJSON_IsReference | cJSON_StringIsConst;
  s->valuestring = kValue;
  s->string = kName;
  root->child = s;
  s->prev = s;
  cJSON_Delete(root);
  EXPECT_EQ(hooks.foreign_frees(), 0);
  EXPECT_EQ(hooks.bytes_held(), 0u);
}

// A document about the size of the telemetry message.
cJSON* build_large_document() {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "Device-ID", "867530912345678");
  cJSON_AddStringToObject(root, "CapturedTime", "22-03-2024,12:43:00");
  cJSON* params = cJSON_CreateObject();
  const char* keys[] = {"VBAT", "BME-T", "BME-H", "BME-P", "MLX-T", "MLX-O", "TOF", "345-Xg", "345-Yg",
                        "345-Zg", "375-Xg", "375-Yg", "375-Zg", "DS18B20", "ALS", "WHITE"};
  cJSON_AddStringToObject(params, "LAT:", "1234.567890N");
  cJSON_AddStringToObject(params, "LONG:", "07712.345678E");
  double v = 1.2345;
  for (const char* k : keys) cJSON_AddNumberToObject(params, k, v *= -3.1);
  if (!cJSON_AddItemToObject(root, "Parameters", params)) cJSON_Delete(params);
  return root;
}

TEST(Allocation, PrintGrowsAtMostTwiceAndShrinks) {
  CountingHooks hooks;
  cJSON* root = build_large_document();
  long before = hooks.requests();
  char* text = cJSON_Print(root);
  ASSERT_NE(text, nullptr);
  std::size_t len = std::strlen(text);
  EXPECT_GT(len, 256u);
  EXPECT_LE(hooks.requests() - before, 4);  // first buffer, two growths, the fit
  EXPECT_TRUE(nlohmann::json::accept(text));
  global_hooks.deallocate(text);
  cJSON_Delete(root);
  EXPECT_EQ(hooks.bytes_held(), 0u);
}

// Refuse every allocation in turn while building and printing: whatever
// fails, releasing what was returned leaves nothing held, and a printed text
// is always complete JSON.
TEST(Allocation, EveryRefusalIsCleanedUp) {
  long total;
  {
    CountingHooks probe;
    cJSON* root = build_large_document();
    char* text = cJSON_Print(root);
    global_hooks.deallocate(text);
    cJSON_Delete(root);
    total = probe.requests();
  }
  ASSERT_GT(total, 40);
  for (long k = 0; k < total; ++k) {
    CountingHooks hooks;
    hooks.fail_request(k);
    cJSON* root = build_large_document();
    char* text = cJSON_Print(root);
    if (text) EXPECT_TRUE(nlohmann::json::accept(text)) << k;
    global_hooks.deallocate(text);
    cJSON_Delete(root);
    EXPECT_EQ(hooks.bytes_held(), 0u) << "refused request " << k;
    EXPECT_EQ(hooks.foreign_frees(), 0) << k;
  }
}

TEST(Allocation, RefusedGrowthFailsThePrint) {
  CountingHooks hooks;
  cJSON* root = build_large_document();
  std::size_t tree = hooks.bytes_held();
  hooks.fail_request(hooks.requests() + 1);  // the first growth
  EXPECT_EQ(cJSON_Print(root), nullptr);
  EXPECT_EQ(hooks.bytes_held(), tree);
  cJSON_Delete(root);
}

}  // namespace
