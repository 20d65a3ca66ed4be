#include "session/json_decoder.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"
#include "base/text.h"

namespace pelorin::session {
namespace {

// Where the general parser accepts a text, the decoder gives the same value;
// where it refuses one, so does the decoder.
TEST(JsonDecoder, AgreesWithTheGeneralParser) {
  const char* cases[] = {
      R"({"type":"tool_result","content":"a\"b\\c\/d\b\f\n\r\t","n":[1,-2,3.5,1e2,-0,0.0,1E-7]})",
      R"( { "a" : { "b" : [ [ ] , { } , null , true , false ] } } )",
      R"({"big":18446744073709551615,"bigger":18446744073709551616,"neg":-9223372036854775808,)"
      R"("negger":-9223372036854775809,"tiny":1e-400})",
      R"({"u":"\u00e9\u4e2d\ud83d\ude00","raw":"é中😀","del":"\u007f"})",
      R"({"dup":1,"dup":2,"z":0,"a":0})",
      R"([1,2])", R"("text")", "42", "null",
      // refused by both
      R"({"a":1,})", R"([1,])", R"({"a" 1})", R"({a:1})", R"({"a":01})", R"({"a":1.})", R"({"a":.5})",
      R"({"a":1e})", R"({"a":-})", R"({"a":tru})", R"({"a":"x)", R"({"a":"\x"})", R"({"a":"\u12g4"})",
      "{\"a\":\"tab\there\"}", R"({"a":1} {"b":2})", "", "   ",
      R"({"a":[1,2})", R"({"a":[1,2]]})", "[", "{", R"({"a":)", R"(["\u12"])",
  };
  for (const char* c : cases) {
    auto want = json::Parse(c);
    auto got = decodeJson(c);
    ASSERT_EQ(got.has_value(), want.has_value()) << c << (got ? "" : " " + got.error().message());
    if (want) {
      EXPECT_EQ(*got, *want) << c;
      EXPECT_EQ(json::Standard(*got), json::Standard(*want)) << c;
    }
  }
}

// A number beyond the range of a double is the signed infinity, as reading
// it as a double gives; such an event was once dropped as non-JSON (and a
// pending tool call with it).
TEST(JsonDecoder, OutOfRangeNumberIsTheSignedInfinity) {
  auto got = decodeJson(R"({"type":"tool_use","id":"t1","input":{"size":1e400,"n":[-1E+999,1e-400,)" +
                        std::string(400, '9') + "]}}");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const json::Json& input = (*got)["input"];
  EXPECT_EQ(input["size"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(input["n"][0].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(input["n"][1].get<double>(), 0.0);
  EXPECT_EQ(input["n"][2].get<double>(), std::numeric_limits<double>::infinity());
  EventIndex index;
  EXPECT_TRUE(scanEvent(R"({"type":"tool_use","id":"t1","input":{"size":1e400}})", index));
  for (const char* bad : {R"({"a":1e400,})", R"({"a":1e400e1})", R"({"a":-1e400.})"}) {
    EXPECT_FALSE(decodeJson(bad).has_value()) << bad;
  }
}

TEST(JsonDecoder, ReplacesWhatCannotBeText) {
  struct Case {
    std::string in;
    std::string want;  // the decoded string
  } cases[] = {
      {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xc3\x28\"", "\xEF\xBF\xBD("},
      {"\"\xf0\x9f\x98\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    auto got = decodeJson(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->get<std::string>(), c.want) << c.in;
  }
}

// Well-formed multi-byte sequences are taken whole inside a plain run; every
// lead byte with every kind of second, third and fourth byte (the edges of
// the overlong, surrogate and past-U+10FFFF ranges, a missing continuation,
// the line's end) must read as the byte-by-byte decoding reads it.
TEST(JsonDecoder, EveryKindOfMultiByteSequence) {
  const unsigned char seconds[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xE4};
  const unsigned char rest[] = {0x41, 0x80, 0xBF, 0xC0};
  for (int b0 = 0x80; b0 <= 0xFF; ++b0) {
    for (unsigned char b1 : seconds) {
      for (unsigned char b2 : rest) {
        for (unsigned char b3 : rest) {
          const std::string bytes = {char(b0), char(b1), char(b2), char(b3)};
          for (size_t n = 1; n <= bytes.size(); ++n) {
            // Plain and three-byte text on both sides, so that the sequence
            // sits inside a run and right after a three-byte character.
            std::string in = "\"abcdefghij\xe4\xb8\xad" + bytes.substr(0, n) + "\xe4\xb8\xad" "klmnopqrstu\"";
            auto got = decodeJson(in);
            ASSERT_TRUE(got.has_value()) << in;
            EXPECT_EQ(got->get<std::string>(), text::SanitizeUTF8(in.substr(1, in.size() - 2)))
                << std::hex << b0 << " " << int(b1) << " " << int(b2) << " " << int(b3) << " n=" << n;
          }
        }
      }
    }
  }
}

// Strings are read a word at a time: a byte that ends a plain run must be
// seen at every place of a word, whatever comes before and after it.
TEST(JsonDecoder, SpecialBytesAtEveryPlaceOfAWord) {
  const std::string specials[] = {"\\n", "\\u00e9", "\xc3\xa9", "\x7f", "\x1f", "\x20", "\"", "\xff"};
  for (const auto& special : specials) {
    for (size_t at = 0; at < 18; ++at) {
      std::string text = "{\"a\":\"" + std::string(at, 'x') + special + std::string(9, 'y') + "\"}";
      auto got = decodeJson(text);
      if (special == "\xff") {
        ASSERT_TRUE(got.has_value()) << at;
        EXPECT_EQ((*got)["a"], std::string(at, 'x') + "\xEF\xBF\xBD" + std::string(9, 'y')) << at;
        continue;
      }
      auto want = json::Parse(text);
      ASSERT_EQ(got.has_value(), want.has_value()) << at << " " << special;
      if (want) EXPECT_EQ(*got, *want) << at << " " << special;
    }
  }
}

// Long strings get room for the rest of the line at once; one that outgrows
// it (invalid bytes become three each) or is followed by more must still come
// out whole.
TEST(JsonDecoder, LongStrings) {
  const std::string body(100u << 10, 'x');
  const std::string bad(1000, '\xff');
  std::string replaced;
  for (size_t i = 0; i < bad.size(); ++i) replaced += "\xEF\xBF\xBD";
  auto got = decodeJson("{\"a\":\"" + body + bad + "\",\"b\":\"" + body + "\\n\"}");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["a"].get<std::string>(), body + replaced);
  EXPECT_EQ((*got)["b"].get<std::string>(), body + "\n");
}

// A long text with nothing to unescape is one run of plain bytes: it is
// written into room taken once, not into a room grown again right after it
// (which held two copies of the text at once), whatever follows it.
TEST(JsonDecoder, LongPlainStringTakesItsRoomOnce) {
  const std::string body(1u << 20, 'x');
  for (const std::string tail : {"", ",\"is_error\":false,\"session_id\":\"s\""}) {
    auto got = decodeJson("{\"content\":\"" + body + "\"" + tail + "}");
    ASSERT_TRUE(got.has_value());
    const auto& text = (*got)["content"].get_ref<const std::string&>();
    EXPECT_EQ(text, body);
    EXPECT_LE(text.capacity(), text.size() + 64) << "room grown after the text";
  }
}

TEST(JsonDecoder, DepthLimit) {
  for (int depth : {json::kMaxDepth, json::kMaxDepth + 1}) {
    std::string open(static_cast<size_t>(depth), '['), close(static_cast<size_t>(depth), ']');
    std::string deep = open + close;
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(static_cast<size_t>(depth), '}');
    for (const auto& text : {deep, objects}) {
      auto got = decodeJson(text);
      EXPECT_EQ(got.has_value(), depth <= json::kMaxDepth) << depth;
      EXPECT_EQ(got.has_value(), json::Parse(text).has_value()) << depth;
    }
  }
}

}  // namespace
}  // namespace pelorin::session
