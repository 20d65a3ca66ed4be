#include "session/events.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>

#include "session/values.h"

namespace pelorin::session {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(AssistantText, Cases) {
  struct Case {
    const char* event;
    const char* text;
  } cases[] = {
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hello"},
          {"type":"tool_use","id":"t1","text":"no"},{"type":"text","text":" world "}]}})",
       "Hello world"},
      {R"({"type":"assistant","content":"top","message":{"role":"assistant"}})", ""},
      {R"({"type":"assistant","content":"  top  "})", "top"},
      {R"({"type":"assistant","message":"not an object","content":" top"})", "top"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":5},"x",
          {"type":"text","text":"ok"}]}})", "ok"},
      {R"({"type":"assistant","message":{"content":42}})", ""},
      {R"({"type":"result","content":"x"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AssistantText(J(c.event)), c.text) << c.event;
}

TEST(BuildToolEvent, ToolCallsAndResults) {
  struct Case {
    const char* event;
    std::optional<int64_t> duration;
    const char* record;  // nullptr: nothing
  } cases[] = {
      {R"({"type":"tool_use","id":"t1","name":"Bash",
          "input":{"command":"ls","api_key":"k","password":"p"}})", 5,
       R"({"detail":"api_key=***, command=\"ls\", password=***","duration_ms":null,)"
       R"("input_detail":"{\"api_key\":\"***\",\"command\":\"ls\",\"password\":\"***\"}",)"
       R"("is_error":false,"name":"Bash","phase":"use","tool_use_id":"t1"})"},
      {R"({"type":"tool_use","id":" ","tool_use_id":"t2","tool_name":"Read"})", std::nullopt,
       R"({"detail":"<nil>","duration_ms":null,"input_detail":"","is_error":false,)"
       R"("name":"Read","phase":"use","tool_use_id":"t2"})"},
      {R"({"type":"tool_use","id":"t3","input":null,"tool_input":"Authorization: Bearer abc.DEF-123_xyz"})",
       std::nullopt,
       R"({"detail":"Authorization: Bearer ***","duration_ms":null,)"
       R"("input_detail":"\"Authorization: Bearer ***\"","is_error":false,)"
       R"("name":"tool","phase":"use","tool_use_id":"t3"})"},
      // Arguments keep their shape; secrets are hidden at any depth.
      {R"({"type":"tool_use","id":"t4","name":"Run",
          "input":{"env":{"API_KEY":"x","HOME":"/h"},"args":["--key","sk-abcdefgh12"],"n":1}})",
       std::nullopt,
       R"({"detail":"args=[\"--key\",\"sk-***\"], env={\"API_KEY\":\"***\",\"HOME\":\"/h\"}, n=1",)"
       R"("duration_ms":null,)"
       R"("input_detail":"{\"args\":[\"--key\",\"sk-***\"],\"env\":{\"API_KEY\":\"***\",\"HOME\":\"/h\"},\"n\":1}",)"
       R"("is_error":false,"name":"Run","phase":"use","tool_use_id":"t4"})"},
      {R"({"type":"tool_result","tool_use_id":"t1","name":"Read",
          "content":[{"type":"text","text":"a<b"}],"is_error":"true"})", 1500,
       R"({"detail":"[{\"text\":\"a<b\",\"type\":\"text\"}]","duration_ms":1500,)"
       R"("is_error":true,"name":"Read","phase":"result","tool_use_id":"t1"})"},
      {R"({"type":"tool_result","id":"t9","output":"done sk-abcdefgh12"})", std::nullopt,
       R"({"detail":"done sk-***","duration_ms":null,"is_error":false,)"
       R"("name":"tool","phase":"result","tool_use_id":"t9"})"},
      {R"({"type":"tool_use","name":"Bash"})", std::nullopt, nullptr},
      {R"({"type":"tool_result","tool_use_id":"  "})", std::nullopt, nullptr},
      {R"({"type":"assistant","id":"t1"})", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto rec = BuildToolEvent(J(c.event), c.duration);
    if (c.record == nullptr) {
      EXPECT_FALSE(rec.has_value()) << c.event;
    } else {
      ASSERT_TRUE(rec.has_value()) << c.event;
      EXPECT_EQ(json::Marshal(*rec), c.record) << c.event;
    }
  }
}

TEST(Redaction, PreviewAndRedactText) {
  struct Case {
    const char* value;  // JSON
    const char* preview;
  } cases[] = {
      {R"("curl -H 'authorization: bearer   abc/DEF+=~' x")", "curl -H 'authorization: Bearer ***' x"},
      {R"("key=PA_abcdefgh, pr_1234567 and xsk-abc.def-gh9")", "key=PA_***, pr_1234567 and xsk-***"},
      {R"("Bearer")", "Bearer"},
      {R"("BEARER abc xSK-abcdefgh Pa_12345678 pr-12345678 sk_12345678")",
       "Bearer *** xSK-*** Pa_*** pr-12345678 sk_12345678"},
      // Case-insensitive matching also takes the Kelvin sign for "k".
      {"\"s\u212a-abcdefgh1 b\u00e9arer x\"", "s\u212a-*** b\u00e9arer x"},
      {R"({"Access-Token":1,"refresh_token":{"a":1},"cookieJar":"c","n":null,"Z":"pa_secret123"})",
       "Access-Token=***, Z=\"pa_***\", cookieJar=***, n=null, refresh_token=***"},
      {R"({"credentials":"x","apikey":"y","api-key":"z","author":"me"})",
       "api-key=***, apikey=***, author=\"me\", credentials=***"},
      {R"(["Bearer tok.en", 1])", R"(["Bearer ***",1])"},
      {"12000.0", "12000"},
      {"null", "<nil>"},
  };
  for (const auto& c : cases) {
    Json v = J(c.value);
    EXPECT_EQ(preview(&v), c.preview) << c.value;
  }
  EXPECT_EQ(preview(nullptr), "<nil>");
}

// The masking searches only where a secret can be; on every text it must give
// what the two bare expressions give on the whole text.
TEST(Redaction, AgreesWithTheBareExpressions) {
  RE2::Options o;
  o.set_case_sensitive(false);
  static const RE2 bearer(R"(bearer\s+[A-Za-z0-9._~+/=\-]+)", o);
  static const RE2 token(R"((pa_|pr_|sk-)[A-Za-z0-9._\-]{8,})", o);
  const char* texts[] = {
      "",
      "pa_12345678",
      "pa_1234567",
      "xpa_pa_abcdefgh",
      "sk-sk-1234567 and sk-sk-12345678",
      "pr_1234567.pa_12345678",
      "a pR_12345678.-_ b Sk-abcdefgh",
      "sk_12345678 pa-12345678 skpa_abcdefghi",
      "bearer\tsk-abcdefgh9",
      "Bearer pa_abcdefghij",
      "bearerbearer x bearer  \n\r\f y,bearer ,BEARER",
      "Bearerpa_abcdefghij",
      "token=pa_abcdefgh;next=pr_abcdefgh",
      "--pa_--------",
      "__sk-________x",
      "end sk-12345678",
      "pa_abcdefgh pr_abcdefgh,sk-abcdefgh",
      "\xe2\x84\xaa pa_abcdefgh sk-abcdefgh",
      // Non-ASCII text: Chinese prose around secrets, the two letters that
      // fold onto ASCII ones (long s, Kelvin sign) in and out of tokens, and
      // invalid or cut UTF-8 next to them.
      "\xe5\xaf\x86\xe9\x92\xa5\xef\xbc\x9apa_abcdefgh\xe3\x80\x82" "Bearer\xe3\x80\x80" "abc bearer tok.en\xe4\xb8\xad",
      "\xe4\xbb\xa4\xe7\x89\x8csk-\xe4\xb8\xad" "12345678 pr_1234567\xe4\xb8\xad" "8 PA_\xef\xbf\xbd" "abcdefgh",
      "\xc5\xbfk-abcdefgh1 s\xe2\x84\xaa-abcdefgh2 sk-abcdefg\xe2\x84\xaa BEARER \xc5\xbfk-12345678",
      "\xc5 sk-abcdefgh \xbf \xe2\x84 pa_abcdefgh \x84\xaa \xe2\xe2\x84\xaa-x \xc5\xc5\xbf",
      "\xff\xfe pa_abcdefgh\x80sk-abcdefgh\xc0\xaf" "bearer x\xed\xa0\x80 pr_abcdefgh\xf4\x90\x80\x80",
      "bearer\x0b abc bearer\xc2\xa0" "abc bearer \xc2\x85" "abc \xe2\x80\x83 bearer\r\nx=y",
      "\xe2\x84\xa2 \xe2\x84\xab sk-abc\xc3\x9f" "defgh password=hunter2 pa_\xe4\xb8\xad\xe6\x96\x87" "abcdefgh",
  };
  for (const char* t : texts) {
    std::string want = t;
    RE2::GlobalReplace(&want, bearer, "Bearer ***");
    RE2::GlobalReplace(&want, token, "\\1***");
    EXPECT_EQ(redactText(t), want) << t;
    EXPECT_EQ(redactedCopy(t), want) << t;
  }

  static const RE2 key(
      "(apikey|api_key|api-key|accesstoken|access_token|access-token|refreshtoken|refresh_token|"
      "refresh-token|token|password|secret|authorization|cookie|credential)",
      o);
  const char* keys[] = {
      "", "API_KEY", "x-Api-Key", "apiKey", "Refresh-Token", "pass_word", "TOKENS", "author",
      "coo\xe2\x84\xaaie", "pa\xc5\xbf\xc5\xbfword", "\xe5\xaf\x86\xe7\xa0\x81password", "\xe5\xaf\x86\xe7\xa0\x81",
      "\xff" "secret", "cred\xe2\x84\xa2" "ential", "to\xe2\x84\xaa", "se\xc5" "cret",
  };
  for (const char* k : keys) EXPECT_EQ(sensitiveKey(k), RE2::PartialMatch(k, key)) << k;
}

// The masking scans text on its own unless it holds one of the forms in
// kASCIIFoldForms. Those must be exactly the characters outside ASCII that
// the patterns' case-insensitive letters, digits, marks and blanks take, as
// the expression library's own fold tables say.
TEST(Redaction, FoldFormsAreTheOnlyNonASCIICharactersThePatternsTake) {
  RE2::Options o;
  o.set_case_sensitive(false);
  const RE2 any(R"([A-Za-z0-9._~+/=\-]|\s)", o);
  ASSERT_TRUE(any.ok());
  std::vector<std::string> taken;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string u;
    if (cp < 0x800) {
      u = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      u = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    } else {
      u = {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)),
           char(0x80 | (cp & 0x3F))};
    }
    if (RE2::FullMatch(u, any)) taken.push_back(u);
    EXPECT_EQ(holdsASCIIFoldForm("x" + u + "y"), RE2::FullMatch(u, any)) << std::hex << uint32_t(cp);
  }
  EXPECT_EQ(taken, std::vector<std::string>(std::begin(kASCIIFoldForms), std::end(kASCIIFoldForms)));
}

// A multi-megabyte tool result stays linear: masking 8 MiB full of near-misses
// and real tokens must finish, keep the size bounded and mask every token.
TEST(Redaction, MultiMegabyteResult) {
  std::string big;
  while (big.size() < (8u << 20)) big += "sk-short bearer pa_ Bearer tok-1 sk-0123456789 ";
  Json v = big;
  auto rec = BuildToolEvent(Json{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", v}},
                            std::nullopt);
  ASSERT_TRUE(rec.has_value());
  const std::string& d = (*rec)["detail"].get_ref<const std::string&>();
  EXPECT_EQ(d.find("sk-0123456789"), std::string::npos);
  EXPECT_EQ(d.find("tok-1"), std::string::npos);
  EXPECT_NE(d.find("sk-short"), std::string::npos);
  EXPECT_LT(d.size(), big.size());

  std::string one_token = "sk-" + std::string(8u << 20, 'a');
  EXPECT_EQ(redactText(one_token), "sk-***");
}

TEST(CompactEventPayload, Cases) {
  std::string long_status(40, 's');
  std::string long_reason = std::string(1999, 'r') + "\xE2\x82\xAC";  // euro sign crosses 2000
  struct Case {
    Json event;
    const char* record;
  } cases[] = {
      {J(R"({"scope":"partial ","phase":"start","tokens_before":12000.0})"),
       R"({"phase":"start","scope":"partial","tokens_before":12000})"},
      {J(R"({"scope":"partial","phase":"start","tokens_before":-1,"tokens_after":" 7 "})"),
       R"({"phase":"start","scope":"partial","tokens_after":7})"},
      {J(R"({"scope":"tool_output","phase":"end","threshold_percent":140,"committed":"1","changed":null})"),
       R"({"committed":true,"phase":"end","scope":"tool_output","threshold_percent":100})"},
      {J(R"({"scope":"partial","phase":"summary","threshold_percent":"-5","summary":3,"error":null})"),
       R"({"phase":"summary","scope":"partial","summary":"3","threshold_percent":0})"},
      {J(R"({"scope":"partial","phase":"end","threshold_percent":"NaN"})"),
       R"({"phase":"end","scope":"partial"})"},
      {J(R"({"scope":"partial","phase":"end","threshold_percent":" -inf "})"),
       R"({"phase":"end","scope":"partial"})"},
      {Json{{"scope", "partial"}, {"phase", "end"}, {"status", long_status}, {"reason", long_reason}},
       nullptr},
      {J(R"({"scope":"full","phase":"start"})"), ""},
      {J(R"({"scope":"partial","phase":"begin"})"), ""},
  };
  for (const auto& c : cases) {
    auto rec = CompactEventPayload(c.event);
    if (c.record && std::string_view(c.record).empty()) {
      EXPECT_FALSE(rec.has_value()) << c.event.dump();
    } else if (c.record) {
      ASSERT_TRUE(rec.has_value()) << c.event.dump();
      EXPECT_EQ(json::Marshal(*rec), c.record);
    } else {
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ((*rec)["status"], std::string(32, 's'));
      EXPECT_EQ((*rec)["reason"], std::string(1999, 'r'));
    }
  }
}

TEST(CompactionsFromResult, FromResultOrTurnEvents) {
  std::vector<Json> turn = {
      J(R"({"type":"compact","scope":"partial","phase":"start"})"),
      J(R"({"type":"compact","scope":"partial","phase":"summary_delta","text":"a"})"),
      J(R"({"type":"compact","scope":"partial","phase":"summary_delta","text":"b"})"),
      J(R"({"type":"progress"})"),
      J(R"({"type":"compact","scope":"partial","phase":"summary_delta","text":"c"})"),
      J(R"({"type":"compact","scope":"partial","phase":"end","status":"ok"})"),
  };
  auto from_events = CompactionsFromResult(J(R"({"type":"result","compactions":[]})"), turn);
  ASSERT_EQ(from_events.size(), 2u);
  EXPECT_EQ(from_events[0]["phase"], "start");
  EXPECT_EQ(from_events[1]["phase"], "end");

  auto from_result = CompactionsFromResult(
      J(R"({"compactions":[1,{"scope":"tool_output","phase":"end"},{"scope":"partial","phase":"summary_delta"},
           {"scope":"x","phase":"end"}]})"),
      turn);
  ASSERT_EQ(from_result.size(), 1u);
  EXPECT_EQ(json::Marshal(from_result[0]), R"({"phase":"end","scope":"tool_output"})");

  EXPECT_TRUE(CompactionsFromResult(J(R"({"compactions":"x"})"), {}).empty());
}

TEST(RawError, Cases) {
  struct Case {
    const char* event;
    const char* text;
  } cases[] = {
      {R"({"error":{"code":5}})", R"({"code":5})"},
      {R"({"error":{},"message":"  ","result":" final text "})", "final text"},
      {R"({"error":["x"],"detail":"d"})", "d"},
      {R"({"error":"a<b"})", "a<b"},
      {R"({"type":"error"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rawError(J(c.event)), c.text) << c.event;
}

}  // namespace
}  // namespace pelorin::session
