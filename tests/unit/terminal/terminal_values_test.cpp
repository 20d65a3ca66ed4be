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

TEST(TerminalValues, TextIsOnlyAJSONString) {
  auto obj = json::Json::parse(R"({"s":"abc","n":5,"b":true,"z":null})");
  EXPECT_EQ(textValue(obj, "s"), "abc");
  for (const char* k : {"n", "b", "z", "missing"}) EXPECT_EQ(textValue(obj, k), "") << k;
  EXPECT_EQ(textValue(json::Json::array(), "s"), "");
}

}  // namespace
}  // namespace pelorin::terminal
