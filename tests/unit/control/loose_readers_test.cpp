#include "control/loose_readers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "control/dataplane.h"
#include "control/json_body.h"

namespace pelorin::control {
namespace {

using json::Json;

// Values as the agent plane's bodies decode them: numbers as their text.
Json Decoded(const std::string& text) {
  auto v = DecodeValue(text, Numbers::Text);
  EXPECT_TRUE(v) << text << ": " << v.error().message();
  return v ? *v : Json();
}

// Values as the runner plane's bodies decode them: integers and doubles.
Json Native(const std::string& text) {
  auto v = DecodeValue(text);
  EXPECT_TRUE(v) << text << ": " << v.error().message();
  return v ? *v : Json();
}

TEST(LooseReaders, StringValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", ""},
      {R"(" padded ")", " padded "},
      {"42", "42"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"9007199254740993", "9007199254740993"},  // exact beyond double precision
      {"1.5", "1.5"},
      // A number is the text it arrived as, so an id goes back unchanged.
      {"1e21", "1e21"},
      {"1e3", "1e3"},
      {"1.50", "1.50"},
      {"-0.0", "-0.0"},
      {"123456789012345678901234", "123456789012345678901234"},
      {"true", "true"},
      {"false", "false"},
      {R"({"b":1,"a":"<"})", R"({"a":"<","b":1})"},
      {R"([1,"x",1e3])", R"([1,"x",1e3])"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stringValue(Decoded(in)), want) << in;
  // Numbers the runner plane decodes as integers or doubles.
  const std::pair<std::string, std::string> native[] = {
      {"42", "42"}, {"9007199254740993", "9007199254740993"}, {"1.50", "1.5"}, {"1e21", "1e+21"},
  };
  for (const auto& [in, want] : native) EXPECT_EQ(stringValue(Native(in)), want) << in;
  EXPECT_EQ(stringValue(Member(Decoded(R"({"a":1})"), "missing")), "");
  EXPECT_EQ(stringValue(Member(Decoded("[1]"), "a")), "");
}

TEST(LooseReaders, StringSlice) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"(["a","b"])", {"a", "b"}},
      {R"(["a",2,null,true])", {"a", "2", "", "true"}},
      {"[]", {}},
      {R"("a")", {}},
      {"null", {}},
      {R"({"a":"b"})", {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stringSlice(Decoded(in)), want) << in;
}

TEST(LooseReaders, BoolValue) {
  const std::pair<std::string, bool> cases[] = {
      {"true", true},     {"false", false},   {"1", false},       {"0", false},
      {"2", false},       {"0.0", false},     {"-0.5", false},    {R"("1")", true},
      {R"("t")", true},   {R"("T")", true},   {R"("TRUE")", true}, {R"("true")", true},
      {R"("True")", true}, {R"("0")", false}, {R"("yes")", false}, {R"(" true")", false},
      {R"("tRUE")", false}, {"null", false},  {"[true]", false},  {"{}", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(boolValue(Decoded(in)), want) << in;
  // Integers and doubles of the runner plane count by being non-zero.
  const std::pair<std::string, bool> native[] = {{"2", true}, {"0", false}, {"-0.5", true}, {"0.0", false}};
  for (const auto& [in, want] : native) EXPECT_EQ(boolValue(Native(in)), want) << in;
}

TEST(LooseReaders, FloatValue) {
  const std::pair<std::string, double> cases[] = {
      {"7", 7},
      {"-2.5", -2.5},
      {"1e3", 1000},
      {"123456789012345678901234", 1.2345678901234568e23},
      {R"("7")", 7},
      {R"("  3.25 ")", 3.25},
      {R"("+4")", 4},
      {R"("-1e3")", -1000},
      {R"(".5")", 0.5},
      {R"("0x1p-2")", 0.25},
      {R"("1e400")", INFINITY},
      {R"("-1e400")", -INFINITY},
      {R"("1e-400")", 0},
      {R"("Inf")", INFINITY},
      {R"("-infinity")", -INFINITY},
      {R"("abc")", 0},
      {R"("7abc")", 0},
      {R"("")", 0},
      {R"("+-1")", 0},
      {R"("0x10")", 0},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(floatValue(Decoded(in)), want) << in;
  EXPECT_EQ(floatValue(Native("-2.5")), -2.5);
  EXPECT_EQ(floatValue(Native("7")), 7);
  EXPECT_TRUE(std::isnan(floatValue(Json("NaN"))));
}

TEST(LooseReaders, FenceValue) {
  const std::pair<std::string, int64_t> cases[] = {
      {"7", 7},
      {R"("7")", 7},
      {R"(" 7 ")", 7},
      {"7.9", 7},
      {R"("7.9")", 7},
      {"9007199254740993", 9007199254740993},  // kept exact, not rounded through a double
      {R"("9007199254740993")", 9007199254740993},
      {"0", 0},
      {"-3", -3},
      {"1e300", 0},
      {"18446744073709551615", 0},
      {R"("inf")", 0},
      {R"("fence")", 0},
      {"null", 0},
      {"true", 0},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(fenceValue(Decoded(in)), want) << in;
    EXPECT_EQ(fenceValue(Native(in)), want) << in;
  }
}

TEST(JSONBody, DecodeFirstValue) {
  struct Case {
    std::string in;
    std::string want;  // compact JSON, "none" or "error"
  };
  const Case cases[] = {
      {"", "none"},
      {" \r\n\t", "none"},
      {R"({"a":1} {"b":2})", R"({"a":1})"},
      {"[1,2]garbage", "[1,2]"},
      {R"({"a":)", "error"},
      {"nope", "error"},
      {"\"caf\xC3\"", "\"caf\xEF\xBF\xBD\""},  // invalid UTF-8 becomes U+FFFD
      {std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']'), "deep ok"},
      {std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']'), "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    auto v = DecodeFirstValue(c.in);
    if (c.want == "error") {
      ASSERT_FALSE(v);
      EXPECT_TRUE(v.error().message().starts_with("json: ")) << v.error().message();
      continue;
    }
    ASSERT_TRUE(v) << v.error().message();
    if (c.want == "none") {
      EXPECT_FALSE(v->has_value());
    } else if (c.want == "deep ok") {
      EXPECT_TRUE((*v)->is_array());
    } else {
      EXPECT_EQ(json::Marshal(**v), c.want);
    }
  }
}

// A number beyond the range of a double decodes like any other: as its text
// on the agent plane, as the signed infinity on the runner plane; one such
// number once made the whole body (an inbox, every item in it) undecodable.
TEST(JSONBody, OutOfRangeNumberDoesNotFailTheBody) {
  const std::string body =
      R"([{"delivery_id":"d1","message":{"text":"hi","meta":{"size":1e400}}},)"
      R"({"n":[-1E+999,1e308,1.5e-400,-0,)" + std::string(400, '9') + R"(]},"1e400",-1e400] tail)";
  auto text = DecodeFirstValue(body, Numbers::Text);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(json::Marshal(**text),
            R"([{"delivery_id":"d1","message":{"meta":{"size":1e400},"text":"hi"}},)"
            R"({"n":[-1E+999,1e308,1.5e-400,-0,)" + std::string(400, '9') + R"(]},"1e400",-1e400])");
  const Json& n = (**text)[1]["n"];
  EXPECT_EQ(floatValue((**text)[0]["message"]["meta"]["size"]), INFINITY);
  EXPECT_EQ(floatValue(n[0]), -INFINITY);
  EXPECT_EQ(floatValue(n[4]), INFINITY);
  EXPECT_EQ(stringValue((**text)[2]), "1e400");  // a string stays a string
  EXPECT_EQ(floatValue((**text)[3]), -INFINITY);

  auto native = DecodeFirstValue(body);
  ASSERT_TRUE(native) << native.error().message();
  const Json& m = (**native)[1]["n"];
  EXPECT_EQ((**native)[0]["message"]["meta"]["size"].get<double>(), INFINITY);
  EXPECT_EQ(m[0].get<double>(), -INFINITY);
  EXPECT_EQ(m[1].get<double>(), 1e308);
  EXPECT_EQ(m[2].get<double>(), 0.0);
  EXPECT_TRUE(m[3].is_number_integer());
  EXPECT_EQ(m[4].get<double>(), INFINITY);
  EXPECT_EQ((**native)[3].get<double>(), -INFINITY);

  // The first value alone counts, also when it is such a number and what
  // follows could have continued it.
  for (const char* first : {"1e400.5", "1e400e5", "1e400E", "-1e400 1"}) {
    auto asText = DecodeFirstValue(first, Numbers::Text);
    ASSERT_TRUE(asText) << first << ": " << asText.error().message();
    EXPECT_EQ(json::Marshal(**asText), std::string(first).substr(0, first[0] == '-' ? 6 : 5)) << first;
    auto asDouble = DecodeFirstValue(first);
    ASSERT_TRUE(asDouble) << first;
    EXPECT_EQ((*asDouble)->get<double>(), first[0] == '-' ? -INFINITY : INFINITY) << first;
  }

  // Still refused: what is not JSON, with or without such a number in it.
  for (const char* bad : {R"({"a":1e400,})", R"({"a":1e400 "b":1})", R"([1e400e5])", R"([-1e400.5])",
                          R"({"a":"1e400})", R"([1e400,--1e400])", R"([1e400,-.1e400])"}) {
    EXPECT_FALSE(DecodeFirstValue(bad, Numbers::Text)) << bad;
    EXPECT_FALSE(DecodeFirstValue(bad)) << bad;
  }
}

// Every number keeps the text it came with, "-0" included, so that an id sent
// back is the id that was received.
TEST(JSONBody, NegativeZeroKeepsItsText) {
  auto v = DecodeFirstValue(R"({"delivery_id":-0,"s":"-0 \"-0","a":[-0,0,-0.0,-0e1,10,-05]})",
                            Numbers::Text);
  EXPECT_FALSE(v);  // -05 is no JSON number
  v = DecodeFirstValue(R"({"delivery_id":-0,"s":"-0 \"-0","a":[-0,0,-0.0,-0e1,10,-10]})",
                       Numbers::Text);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(stringValue((**v)["delivery_id"]), "-0");
  EXPECT_EQ(json::Marshal(**v), R"({"a":[-0,0,-0.0,-0e1,10,-10],"delivery_id":-0,"s":"-0 \"-0"})");
  // A first value followed by what is no JSON: the number as the parser reads it.
  const std::pair<const char*, const char*> first[] = {{"-0-", "-0"}, {"-07", "-0"}, {"0737", "0"},
                                                       {"-0.0e1x", "-0.0e1"}, {"-0 [", "-0"}};
  for (const auto& [in, want] : first) {
    auto t = DecodeFirstValue(in, Numbers::Text);
    ASSERT_TRUE(t) << in;
    EXPECT_EQ(json::Marshal(**t), want) << in;
  }
}

}  // namespace
}  // namespace pelorin::control
