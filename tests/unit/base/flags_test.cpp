#include "base/flags.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pelorin {
namespace {

struct Parsed {
  std::string name;
  bool on = false;
  double secs = 0;
  std::vector<std::string> list;
  std::vector<std::string> rest;
  std::string output;
  Status status;
};

Parsed ParseArgs(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs("t");
  fs.SetOutput([&p](std::string_view s) { p.output += s; });
  fs.String("name", &p.name, "dflt", "the name");
  fs.Bool("on", &p.on, false, "switch");
  fs.Float("secs", &p.secs, 2, "seconds");
  fs.List("item", &p.list, "repeatable");
  p.status = fs.Parse(args);
  p.rest = fs.Rest();
  return p;
}

TEST(Flags, ParsesEveryForm) {
  auto p = ParseArgs({"-name", "a", "--on", "--secs=1.5", "-item", "x", "--item=y", "word", "-name", "z"});
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_EQ(p.name, "a");  // parsing stopped at "word"
  EXPECT_TRUE(p.on);
  EXPECT_EQ(p.secs, 1.5);
  EXPECT_EQ(p.list, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(p.rest, (std::vector<std::string>{"word", "-name", "z"}));
}

TEST(Flags, BooleansTakeValuesOnlyAfterEquals) {
  auto p = ParseArgs({"-on=false", "-name=v"});
  ASSERT_TRUE(p.status);
  EXPECT_FALSE(p.on);
  auto q = ParseArgs({"-on", "false"});
  ASSERT_TRUE(q.status);
  EXPECT_TRUE(q.on);
  EXPECT_EQ(q.rest, std::vector<std::string>{"false"});
}

TEST(Flags, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-secs", "abc"}, "invalid value \"abc\" for flag -secs: parse error"},
      {{"-on=maybe"}, "invalid boolean value \"maybe\" for -on: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    ASSERT_FALSE(p.status) << c.message;
    EXPECT_EQ(p.status.error().message(), c.message);
    EXPECT_NE(p.output.find(c.message), std::string::npos);
    EXPECT_NE(p.output.find("Usage of t:"), std::string::npos);
  }
}

TEST(Flags, HelpIsADistinctError) {
  for (const char* h : {"-h", "--help", "-help"}) {
    auto p = ParseArgs({h});
    ASSERT_FALSE(p.status);
    EXPECT_EQ(p.status.error().kind(), ErrorKind::HelpRequested);
    EXPECT_NE(p.output.find("  -name string\n    \tthe name (default \"dflt\")"), std::string::npos);
    EXPECT_NE(p.output.find("  -secs float\n    \tseconds (default 2)"), std::string::npos);
  }
}

TEST(Flags, SpecialFloatsParse) {
  auto p = ParseArgs({"-secs", "NaN"});
  ASSERT_TRUE(p.status);
  EXPECT_TRUE(std::isnan(p.secs));
  EXPECT_FALSE(ParseArgs({"-secs", "1e999"}).status);
  EXPECT_FALSE(ParseArgs({"-secs", " 1"}).status);
}

}  // namespace
}  // namespace pelorin
