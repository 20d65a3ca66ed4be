#include "terminal/terminal_values.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelorin::terminal {
namespace {

TEST(TerminalValues, IntegersAreReadLeniently) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  struct Case {
    const char* json;  // the value of "v"
    int want;
  } cases[] = {
      {"80", 80},          {"-4", -4},            {"79.9", 79},
      {"-3.7", -3},        {"1e3", 1000},         {"1e300", kMax},
      {"-1e300", kMin},    {"18446744073709551615", kMax},
      {"\"91\"", 91},      {"\" 41\\t\"", 41},    {"\"+7\"", 7},
      {"\"-7\"", -7},      {"\"+-7\"", -1},       {"\"7.5\"", -1},
      {"\"\"", -1},        {"\"12abc\"", -1},     {"\"99999999999\"", -1},
      {"true", -1},        {"null", -1},          {"[1]", -1},
      {"{}", -1},
  };
  for (const auto& c : cases) {
    auto obj = json::Json::parse(std::string("{\"v\":") + c.json + "}");
    EXPECT_EQ(intValue(obj, "v", -1), c.want) << c.json;
  }
  EXPECT_EQ(intValue(json::Json::object(), "v", 120), 120);
}

TEST(TerminalValues, NumericSessionIdReadsAsItsText) {
  auto obj = json::Json::parse(R"({"s":"abc","n":5,"neg":-7,"f":2.5,"b":true,"o":{"a":1},"z":null})");
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {{"s", "abc"}, {"n", "5"},     {"neg", "-7"},    {"f", "2.5"},
               {"b", "true"}, {"o", R"({"a":1})"}, {"z", ""}, {"missing", ""}};
  for (const auto& c : cases) EXPECT_EQ(textValue(obj, c.key), c.want) << c.key;
  EXPECT_EQ(textValue(json::Json::array(), "s"), "");
}

}  // namespace
}  // namespace pelorin::terminal
