#include "session/stream_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "session/events.h"
#include "session/json_decoder.h"
#include "session/stream_json.h"
#include "session/values.h"

namespace pelorin::session {
namespace {

std::string nested(int levels) {
  return R"({"type":"progress","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// Lines as the agent CLI may write them; most start as the kinds that are
// kept unparsed, so the scan and the index are what they test.
std::vector<std::string> corpus() {
  std::vector<std::string> lines = {
      R"({"type":"tool_use","id":"toolu_1","name":"Grep","input":{"pattern":"TODO","id":"inner"}})",
      R"({"type":"tool_result","tool_use_id":"toolu_1","name":"Grep","content":"match 1","is_error":false})",
      R"({"type":"assistant_delta","delta":{"type":"text_delta","text":"中文 "},"session_id":"s"})",
      R"({"type":"progress","stage":"burst","n":7})",
      // escapes, in keys too: "\u0069d" is "id"
      R"({"type":"tool_use","id":"to\u006flu\n","name":"Gr\"ep","\u0069d":"esc-key"})",
      R"({"type":"tool_use","id":"\ud800x","name":"\ud83d\ude00","tool_name":"\/"})",
      // invalid UTF-8 inside strings reads as U+FFFD
      "{\"type\":\"tool_result\",\"tool_use_id\":\"a\xff\",\"name\":\"\xe4\xb8\",\"content\":\"x\xc0\xaf\"}",
      "{\"type\":\"tool_result\",\"tool_use_id\":\"\xe4\xb8\xad\xf0\x9f\x98\x80\",\"content\":\"ok\"}",
      // values of other kinds, read in their generic text form
      R"({"type":"tool_result","tool_use_id":12345678901234567890,"id":1e+06,"name":true,"tool_name":null})",
      R"({"type":"tool_use","id":{"x":[1,2,{"y":null}]},"name":["a",1],"tool_use_id":-0.5})",
      R"({"type":"tool_use","id":"","tool_use_id":"  ","name":" ","tool_name":"Read"})",
      // the last of duplicate keys wins, also over the kind the line starts with
      R"({"type":"tool_use","id":"first","id":"second","type":"progress"})",
      R"({"type":"progress","type":"result","result":"x"})",
      R"({"type":"progress","type":5})",
      R"({"type":"tool_use","id":"top","input":{"id":"nested","type":"x"},"name":{"name":"n"}})",
      R"({"type":"tool_use","id":[],"name":{}})",
      R"({"type":"tool_use"  ,  "id" : "spaced" , "name":"x"  }   )",
      "  \t{\"type\":\"progress\"}\r",
      R"({"type":"tool\u005fuse","id":"parsed"})",
      R"({"id":"x","type":"tool_use"})",
      R"({"type":"compact","scope":"partial","phase":"start"})",
      R"({"type":"progress","n":[1,-2,3.5,1e2,-0,0.0,1E-7,18446744073709551616,1e-400]})",
      // beyond the range of a double: the signed infinity
      R"({"type":"tool_use","id":"big","name":"Bash","input":{"size":1e400,"n":[-1E+999]}})",
      nested(9999),   // at the depth limit with the event itself
      nested(10000),  // one level beyond it
      // assistant messages, read for their text from the line
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":" Hello"},{"type":"tool_use","id":"t"},{"type":"text","text":" world "}]},"session_id":"s"})",
      R"({"type":"assistant","content":" top level ","message":"not an object"})",
      R"({"type":"assistant","content":"top level","message":{"role":"assistant"}})",
      R"({"type":"assistant","message":{"content":"first","content":"\u004cast \ud83d\ude00\n"}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"a","type":"image"},{"text":"b","type":"text"},{"type":"text","text":"c","text":"d"}]}})",
      R"({"type":"assistant","message":{"content":[1,"x",null,[{"type":"text","text":"deep"}],{"type":"text","text":5},{"type":["text"],"text":"no"},{"t\u0079pe":"te\u0078t","\u0074ext":"esc"}]}})",
      R"({"type":"assistant","message":{"content":{"type":"text","text":"object"}}})",
      R"({"type":"assistant","message":{"content":[]},"content":"ignored"})",
      R"({"type":"assistant","message":{},"message":{"content":"second message"}})",
      R"({"type":"assistant","message":{"content":"x"},"message":null,"content":[{"type":"text","text":"top"}]})",
      R"({"type":"assistant" , "message" : { "content" : [ { "type" : "text" , "text" : " s p a c e d " } , { } ] } } )",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"} ] \" \\ [ {"},{"type":"text","text":"\" after"}]}})",
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"bad \xff utf8\"},{\"type\":\"te\xffxt\",\"text\":\"no\"}]}}",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"\u00a0\u3000"}]}})",
      R"({"type":"assistant","type":"progress","content":"not assistant any more"})",
      R"({"type":"assistant"})",
      // not events
      R"({"type":"progress","n":01})", R"({"type":"progress",})", R"({"type":"progress","a":"\x"})",
      R"({"type":"progress"} x)", R"({"type":"progress")",
      R"({"type":"tool_use","id":"a)", "{\"type\":\"progress\",\"a\":\"tab\there\"}",
      R"({"type":"progress","a":[1,2})", R"({"type":"progress","a":tru})", R"({"type":"progress" "a":1})",
      R"({"type":"progress","a":"\u12g4"})", R"({"type":"tool_use",id:1})", R"([{"type":"progress"}])",
      "", "   ", "not json", "{",
  };
  std::string big = R"({"type":"tool_result","tool_use_id":"big","content":")";
  while (big.size() < (200u << 10)) big += "这段代码的边界条件 Bearer abc.def \\n";
  big += "\xff\"}";
  lines.push_back(big);
  lines.push_back(big.substr(0, 60u << 10) + "\"}");  // short enough to stay unparsed
  return lines;
}

// An event kept as its line reads as the tree decoded from that line: the
// same kind of line, the same members, the same tree.
TEST(StreamEvent, UnparsedReadsAsTheDecodedTree) {
  size_t unparsed = 0;
  for (const std::string& line : corpus()) {
    SCOPED_TRACE(text::CutBytes(line, 120));
    json::Json want;
    LineKind wantKind = decodeLine(line, want);
    StreamEvent got;
    ASSERT_EQ(readEvent(line, got), wantKind);
    std::string_view trimmed = text::TrimSpace(line);
    EventIndex index;
    bool scanned = scanEvent(trimmed, index);
    if (!trimmed.empty()) {
      EXPECT_EQ(scanned, wantKind == LineKind::Event);
    }
    if (wantKind != LineKind::Event) continue;
    if (!got.parsed()) ++unparsed;
    StreamEvent direct = StreamEvent::Unparsed(trimmed, index);
    for (size_t i = 0; i < kEventFields; ++i) {
      auto f = static_cast<EventField>(i);
      const json::Json* m = member(want, kEventFieldNames[i]);
      std::string text = stringValue(m);
      EXPECT_EQ(got.text(f), text) << kEventFieldNames[i];
      EXPECT_EQ(direct.text(f), text) << kEventFieldNames[i];
      bool isText = m && m->is_string() && m->get_ref<const std::string&>() == text;
      EXPECT_EQ(direct.textIs(f, text), isText) << kEventFieldNames[i];
      EXPECT_FALSE(direct.textIs(f, text + "x")) << kEventFieldNames[i];
    }
    EXPECT_EQ(direct.assistantText(), AssistantText(want));
    EXPECT_EQ(got.assistantText(), AssistantText(want));
    EXPECT_FALSE(direct.parsed());
    EXPECT_EQ(direct.tree(), want);
    EXPECT_TRUE(direct.parsed());
    EXPECT_EQ(json::Standard(got.tree()), json::Standard(want));
    EXPECT_EQ(std::move(got).TakeTree(), want);
  }
  EXPECT_GE(unparsed, 20u);
}

// The type is the "type" member's text, kept as a line or parsed, escaped or
// not; texts of the same length, prefixes and other cases are other types.
TEST(StreamEvent, TypeIsTheTextOfTheTypeMember) {
  struct Case {
    std::string type;  // the member's JSON text
    EventType want;
  };
  const Case cases[] = {
      {R"("error")", EventType::Error},
      {R"("result")", EventType::Result},
      {R"("status")", EventType::Status},
      {R"("compact")", EventType::Compact},
      {R"("tool_use")", EventType::ToolUse},
      {R"("progress")", EventType::Progress},
      {R"("assistant")", EventType::Assistant},
      {R"("tool_result")", EventType::ToolResult},
      {R"("assistant_delta")", EventType::AssistantDelta},
      {R"("control_request")", EventType::ControlRequest},
      {R"("st\u0061tus")", EventType::Status},
      {R"("errors")", EventType::Other},
      {R"("resulT")", EventType::Other},
      {R"("tool_usa")", EventType::Other},
      {R"("Assistant")", EventType::Other},
      {R"("tool_")", EventType::Other},
      {R"("control_requesx")", EventType::Other},
      {R"("")", EventType::Other},
      {R"(5)", EventType::Other},
      {R"(["result"])", EventType::Other},
  };
  for (const auto& c : cases) {
    for (std::string line : {R"({"type":)" + c.type + R"(,"id":"x"})", R"({"id":"x","type":)" + c.type + "}"}) {
      SCOPED_TRACE(line);
      EventIndex index;
      ASSERT_TRUE(scanEvent(line, index));
      EXPECT_EQ(StreamEvent::Unparsed(line, index).type(), c.want);
      EXPECT_EQ(StreamEvent(*decodeJson(line)).type(), c.want);
    }
  }
}

}  // namespace
}  // namespace pelorin::session
