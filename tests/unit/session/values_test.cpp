#include "session/values.h"

#include <gtest/gtest.h>

namespace pelorin::session {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(LooseValues, GenericTextAndStringValue) {
  struct Case {
    const char* json;
    const char* generic;
    const char* string;
  } cases[] = {
      {"1000000", "1e+06", "1e+06"},
      {"123456", "123456", "123456"},
      {"1.5e-05", "1.5e-05", "1.5e-05"},
      {"0.0001", "0.0001", "0.0001"},
      {"12000.0", "12000", "12000"},
      {"-3", "-3", "-3"},
      {"true", "true", "true"},
      {"null", "<nil>", ""},
      {"\"  x  \"", "  x  ", "  x  "},
      {R"({"b":[1,"x",null],"a":{"c":true}})", "map[a:map[c:true] b:[1 x <nil>]]",
       "map[a:map[c:true] b:[1 x <nil>]]"},
      {"[]", "[]", "[]"},
  };
  for (const auto& c : cases) {
    Json v = J(c.json);
    EXPECT_EQ(genericText(&v), c.generic) << c.json;
    EXPECT_EQ(stringValue(&v), c.string) << c.json;
  }
  EXPECT_EQ(genericText(nullptr), "<nil>");
  EXPECT_EQ(stringValue(nullptr), "");
}

TEST(LooseValues, GenericTextOfDeepestAcceptedValue) {
  std::string deep(json::kMaxDepth, '[');
  deep.append(json::kMaxDepth, ']');
  auto v = json::Parse(deep);
  ASSERT_TRUE(v.has_value());
  std::string s = genericText(&*v);
  EXPECT_EQ(s.size(), deep.size());
}

TEST(LooseValues, Readers) {
  struct Case {
    const char* json;  // nullptr: absent
    bool boolean;
    int64_t integer;
    bool int_ok;
    double real;
    bool real_ok;
    bool has_float_pointer;
  } cases[] = {
      {"\" 42 \"", false, 42, true, 42, true, false},
      {"\"4.2\"", false, 0, false, 4.2, true, false},
      {"\"+7\"", false, 7, true, 7, true, false},
      {"\"-7\"", false, -7, true, -7, true, false},
      {"\"1e3\"", false, 0, false, 1000, true, false},
      {"\"99999999999999999999\"", false, 0, false, 1e20, true, false},
      {"4.9", true, 4, true, 4.9, true, true},
      {"-4.9", true, -4, true, -4.9, true, true},
      {"1e300", true, 0, false, 1e300, true, true},
      {"2", true, 2, true, 2, true, true},
      {"0", false, 0, true, 0, true, true},
      {"\"yes\"", false, 0, false, 0, false, false},
      {"\"true\"", true, 0, false, 0, false, false},
      {"\"T\"", true, 0, false, 0, false, false},
      {"\" true\"", false, 0, false, 0, false, false},
      {"\"1\"", true, 1, true, 1, true, false},
      {"true", true, 0, false, 0, false, false},
      {"null", false, 0, false, 0, false, false},
      {"[1]", false, 0, false, 0, false, false},
      {nullptr, false, 0, false, 0, false, false},
  };
  for (const auto& c : cases) {
    Json v = c.json ? J(c.json) : Json();
    const Json* p = c.json ? &v : nullptr;
    SCOPED_TRACE(c.json ? c.json : "<absent>");
    EXPECT_EQ(boolValue(p), c.boolean);
    auto [i, iok] = toInt(p);
    EXPECT_EQ(iok, c.int_ok);
    if (iok) {
      EXPECT_EQ(i, c.integer);
    }
    auto [f, fok] = toFloat(p);
    EXPECT_EQ(fok, c.real_ok);
    if (fok) {
      EXPECT_DOUBLE_EQ(f, c.real);
    }
    EXPECT_EQ(floatPointer(p).has_value(), c.has_float_pointer);
  }
}

TEST(LooseValues, SliceOptionalAndFallback) {
  Json list = J(R"(["a", 1, null, true])");
  EXPECT_EQ(stringSlice(&list), (std::vector<std::string>{"a", "1", "", "true"}));
  Json notList = J(R"("a")");
  EXPECT_TRUE(stringSlice(&notList).empty());

  Json null = nullptr, num = 3.0, str = "", word = "w";
  EXPECT_EQ(optionalAny(&null), "-");
  EXPECT_EQ(optionalAny(static_cast<const Json*>(nullptr)), "-");
  EXPECT_EQ(optionalAny(&num), "3");
  EXPECT_EQ(optionalAny(std::optional<int64_t>{}), "-");
  EXPECT_EQ(optionalAny(std::optional<int64_t>{-1}), "-1");
  EXPECT_EQ(optionalAny(std::optional<std::string>{"x"}), "x");
  EXPECT_EQ(fallbackString(nullptr, "fb"), "fb");
  EXPECT_EQ(fallbackString(&null, "fb"), "fb");
  EXPECT_EQ(fallbackString(&str, "fb"), "fb");
  EXPECT_EQ(fallbackString(&word, "fb"), "w");
  EXPECT_EQ(fallbackString(&num, "fb"), "3");
}

}  // namespace
}  // namespace pelorin::session
