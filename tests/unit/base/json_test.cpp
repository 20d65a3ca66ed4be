#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelorin::json {
namespace {

TEST(JsonNumber, ShortestFormsSwitchToExponentOutsideTheDecimalRange) {
  struct Case {
    double v;
    const char* json;
    const char* generic;
  } cases[] = {
      {0.5, "0.5", "0.5"},
      {1, "1", "1"},
      {123456, "123456", "123456"},
      {1000000, "1000000", "1e+06"},
      {1234567, "1234567", "1.234567e+06"},
      {1e20, "100000000000000000000", "1e+20"},
      {1e21, "1e+21", "1e+21"},
      {1.5e21, "1.5e+21", "1.5e+21"},
      {1e-6, "0.000001", "1e-06"},
      {1e-7, "1e-7", "1e-07"},
      {1.25e-10, "1.25e-10", "1.25e-10"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-05"},
      {-2.5, "-2.5", "-2.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {std::nan(""), "null", "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNumber(c.v), c.json) << c.v;
    EXPECT_EQ(FormatGeneric(c.v), c.generic) << c.v;
  }
}

TEST(JsonEncode, EscapesLikeTheWireNeeds) {
  struct Case {
    std::string in;
    const char* standard;
    const char* compact;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")", R"("a<b>&c")"},
      {"quote\" back\\", R"("quote\" back\\")", R"("quote\" back\\")"},
      {"\n\r\t\b\f\x01", R"("\n\r\t\b\f\u0001")", R"("\n\r\t\b\f\u0001")"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", R"("line\u2028sep\u2029")", R"("line\u2028sep\u2029")"},
      {"bad\xFF\xFEutf8", R"("bad\ufffd\ufffdutf8")", R"("bad\ufffd\ufffdutf8")"},
      {"中文", "\"中文\"", "\"中文\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Standard(Json(c.in)), c.standard) << c.in;
    EXPECT_EQ(Marshal(Json(c.in)), c.compact) << c.in;
  }
}

// Plain text is copied a word at a time: a byte that needs care must be seen
// at every place of a word, and encode as it does on its own.
TEST(JsonEncode, SpecialBytesAtEveryPlaceOfAWord) {
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "<", "&", "\xE2\x80\xA8",
                                  "\xFF", "\xC3\xA9", "\x7f", " "};
  for (bool html : {true, false}) {
    for (const auto& special : specials) {
      std::string alone = Quote(special, html);
      alone = alone.substr(1, alone.size() - 2);
      for (size_t at = 0; at < 18; ++at) {
        std::string before(at, 'x'), after(9, 'y');
        EXPECT_EQ(Quote(before + special + after, html), "\"" + before + alone + after + "\"")
            << at << " " << html;
      }
    }
  }
}

// A text of megabytes is written into room of its final size, measured
// first: growing the output by doubling would hold two rooms at once. Each
// value is also encoded as its pieces encode.
TEST(JsonEncode, LongTextsAreWrittenIntoRoomOfTheirFinalSize) {
  std::string piece = "line <1>\t\"q\" \xE2\x80\xA8 \xFF 中文 & end\n";
  std::string text;
  while (text.size() < (1u << 20)) text += piece;
  const Json values[] = {
      Json(text),
      Json{{"detail", text}, {"input_detail", text + "x"}, {"n", 1.5}, {"phase", "use"}},
      Json::array({text, Json{{"k", text}}, nullptr}),
  };
  for (bool html : {true, false}) {
    std::string quoted = Quote(text, html);
    for (const auto& v : values) {
      std::string out = Encode(v, {.html_escape = html});
      EXPECT_EQ(out.capacity(), out.size()) << v.type_name() << " " << html;
      EXPECT_NE(out.find(quoted), std::string::npos);
      std::string again = html ? Standard(v) : Marshal(v);
      EXPECT_EQ(out, again);
    }
    std::string one;
    AppendQuoted(one, text, html);
    EXPECT_EQ(one.capacity(), one.size());
    EXPECT_EQ(one, quoted);
  }
  EXPECT_EQ(Standard(values[1]), "{\"detail\":" + Quote(text) + ",\"input_detail\":" + Quote(text + "x") +
                                     ",\"n\":1.5,\"phase\":\"use\"}");
}

// A value read piece by piece is the bytes Encode writes, whatever the
// pieces: long texts are encoded 64 KiB at a time, and a character that
// crosses such a cut (two to four bytes, U+2028, bytes that are not UTF-8,
// an escape) must come out as in the whole text.
TEST(JsonEncode, StreamedEncodingReadsAsTheWholeEncoding) {
  auto longText = [](std::string_view head, std::string_view unit) {
    std::string s(head);
    while (s.size() < (200u << 10)) s += unit;
    return s;
  };
  const Json values[] = {
      longText("", "\xE4\xB8\xAD"),                 // cut inside three-byte characters
      longText("a", "\xE4\xB8\xAD"),
      longText("ab", "\xF0\x9F\x98\x80"),          // four bytes
      longText("abc", "\xE2\x80\xA8<&>\"\\\n\x01"),  // escapes of every length
      longText("", "\x80\xBF\xFF\xE4\xB8"),         // stray, cut and invalid bytes
      Json{{"detail", longText("x", "\xC3\xA9 ")}, {"duration_ms", nullptr}, {"is_error", false},
           {"name", "Read"}, {"input_detail", longText("{", "k\u2028")}, {"turn_id", "trn_1"}},
      Json::array({1, longText("", "ab"), Json::object(), Json::array(), Json{{"k", longText("", "<>")}}}),
      Json{{"small", "no long text"}, {"n", 2.5}},
  };
  for (bool html : {true, false}) {
    for (const auto& v : values) {
      const std::string want = Encode(v, {.html_escape = html});
      StreamedEncoding enc(v, html);
      EXPECT_EQ(enc.size(), want.size());
      EXPECT_EQ(enc.Streamed(), HoldsLongText(v));
      for (size_t step : {size_t{1} << 20, size_t{7}, size_t{4096}}) {
        SCOPED_TRACE(step);
        std::string got;
        std::string buf(step, '\0');
        // Read part of it, then start again: the second reading counts.
        (void)enc.Read(buf.data(), buf.size());
        enc.Restart();
        while (size_t n = enc.Read(buf.data(), buf.size())) got.append(buf, 0, n);
        EXPECT_TRUE(got == want) << v.type_name() << " " << html << " " << got.size() << " vs " << want.size();
      }
    }
  }
}

TEST(JsonEncode, KeysInByteOrderAndIntegersExact) {
  Json v = {{"b", 1}, {"a", Json::array({1, 2})}, {"B", nullptr}, {"big", 9007199254740993LL},
            {"u", std::numeric_limits<uint64_t>::max()}};
  EXPECT_EQ(Standard(v),
            R"({"B":null,"a":[1,2],"b":1,"big":9007199254740993,"u":18446744073709551615})");
}

TEST(JsonEncode, IndentedMatchesTheFileLayout) {
  Json v = {{"a", 1}, {"e", Json::object()}, {"l", Json::array()}, {"n", {{"x", "<"}}}};
  EXPECT_EQ(Indented(v, 2), "{\n  \"a\": 1,\n  \"e\": {},\n  \"l\": [],\n  \"n\": {\n    \"x\": \"\\u003c\"\n  }\n}");
  EXPECT_EQ(Indented(Json::array({1}), 4), "[\n    1\n]");
}

TEST(JsonObjectWriter, KeepsFieldOrder) {
  ObjectWriter w({.indent = 2});
  w.Field("z", 1).Field("a", "x");
  EXPECT_EQ(w.Finish(), "{\n  \"z\": 1,\n  \"a\": \"x\"\n}");
  EXPECT_EQ(ObjectWriter().Finish(), "{}");
}

TEST(JsonParse, InvalidUtf8InsideStringsBecomesReplacement) {
  auto v = Parse("{\"out\":\"bin\xC3" "(ary\"}");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["out"].get<std::string>(), "bin\xEF\xBF\xBD(ary");
}

TEST(JsonParse, RejectsDeepNestingAndSurvivesTheDeepestAccepted) {
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(Parse(deep));

  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  auto v = Parse(ok);
  ASSERT_TRUE(v);
  EXPECT_EQ(Standard(*v), ok);
  EXPECT_EQ(Indented(*v, 2).size() > ok.size(), true);
}

TEST(JsonParse, BracketsInsideStringsDoNotCountAsDepth) {
  std::string s = "\"" + std::string(20000, '[') + "\"";
  auto v = Parse(s);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get<std::string>().size(), 20000u);
}

TEST(JsonParse, ErrorsAreReported) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul"}) {
    auto v = Parse(bad);
    EXPECT_FALSE(v) << bad;
    if (!v) {
      EXPECT_TRUE(v.error().message().starts_with("json: ")) << v.error().message();
    }
  }
}

}  // namespace
}  // namespace pelorin::json
