#include "host/event_forwarder.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "session/stream_json.h"

namespace pelorin::host {
namespace {

using json::Json;

Json assistant(const std::string& text) {
  return {{"type", "assistant"},
          {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
}
Json result(const std::string& text) { return {{"type", "result"}, {"result", text}}; }
Json toolUse(const std::string& id) {
  return {{"type", "tool_use"}, {"id", id}, {"name", "LS"}, {"input", {{"path", "/w"}}}};
}
Json toolResult(const Json& ids) {
  Json e = {{"type", "tool_result"}, {"name", "LS"}, {"content", "a.txt"}, {"is_error", false}};
  e.update(ids);
  return e;
}

struct Harness {
  explicit Harness(size_t capacity = 200, size_t bytes = kEventQueueBytes)
      : fwd([this] { return turn; }, capacity, [this] { return now; }, bytes) {}
  std::string turn = "trn_1";
  Clock::time_point now = Clock::now();
  EventForwarder fwd;

  std::vector<HostEvent> drain() {
    std::vector<HostEvent> out;
    while (auto e = fwd.TryNext()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (auto& e : drain()) out.push_back(e.kind + ":" + e.payload.value("content", e.payload.value("phase", "")));
    return out;
  }
};

TEST(EventForwarder, HoldsBackOneAssistantTextForTheReply) {
  const struct {
    const char* name;
    std::vector<Json> events;
    std::vector<std::string> posted;
  } cases[] = {
      {"final answer equals last text", {assistant("A"), assistant("B"), result("  B\n")}, {"assistant:A"}},
      {"final answer differs", {assistant("A"), result("other")}, {"assistant:A"}},
      {"tool pushes text out first",
       {assistant("A"), toolUse("t1"), toolResult({{"tool_use_id", "t1"}}), result("final")},
       {"assistant:A", "tool:use", "tool:result"}},
      {"progress flushes too", {assistant("A"), Json{{"type", "progress"}}, result("A")}, {"assistant:A"}},
      {"empty assistant text changes nothing", {assistant("A"), assistant(""), result("A")}, {}},
      {"other types are ignored", {assistant("A"), Json{{"type", "assistant_delta"}}, Json{{"type", "system"}}, result("A")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& e : c.events) h.fwd.OnEvent(e);
    EXPECT_EQ(h.kinds(), c.posted);
  }
}

TEST(EventForwarder, ClearPendingDropsLeftoverText) {
  Harness h;
  h.fwd.OnEvent(assistant("left over"));
  h.fwd.ClearPending();
  h.fwd.OnEvent(toolUse("t1"));
  EXPECT_EQ(h.kinds(), (std::vector<std::string>{"tool:use"}));
}

TEST(EventForwarder, ToolDurationsInWholeMilliseconds) {
  Harness h;
  h.fwd.OnEvent(toolUse("x"));
  h.now += std::chrono::microseconds(1500900);
  h.fwd.OnEvent(toolResult({{"tool_use_id", "x"}}));
  h.fwd.OnEvent(toolResult({{"tool_use_id", "never-started"}}));
  // Matched through "tool_use_id" alone on both sides.
  h.fwd.OnEvent(Json{{"type", "tool_use"}, {"tool_use_id", "y"}, {"name", "Read"}});
  h.now += std::chrono::milliseconds(20);
  h.fwd.OnEvent(toolResult({{"id", "  "}, {"tool_use_id", "y"}}));
  auto ev = h.drain();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[1].payload["duration_ms"], 1500);
  EXPECT_TRUE(ev[2].payload["duration_ms"].is_null());
  EXPECT_EQ(ev[4].payload["duration_ms"], 20);
}

// Tool calls that never got a result used to stay in the start-time map for
// the life of the process, growing with every turn.
TEST(EventForwarder, UnansweredToolCallsDoNotOutliveTheirTurn) {
  const struct {
    const char* name;
    Json turnEnd;  // null: the turn ends without an event, the next one starts
  } cases[] = {
      {"result", result("done")},
      {"error", Json{{"type", "error"}, {"message", "boom"}}},
      {"next turn starts", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(100000);
    for (int turn = 0; turn < 3; ++turn) {
      for (int i = 0; i < 1000; ++i) h.fwd.OnEvent(toolUse("t" + std::to_string(i)));
      EXPECT_EQ(h.fwd.TrackedToolCalls(), 1000u);
      if (c.turnEnd.is_null()) {
        h.fwd.ClearPending();
      } else {
        h.fwd.OnEvent(c.turnEnd);
      }
      EXPECT_EQ(h.fwd.TrackedToolCalls(), 0u);
    }
    h.drain();
    // A late result of a forgotten call is still posted, without a duration.
    h.fwd.OnEvent(toolResult({{"tool_use_id", "t1"}}));
    auto ev = h.drain();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(ev[0].payload["duration_ms"].is_null());
  }
}

TEST(EventForwarder, UnansweredToolCallsOfOneTurnAreCappedOldestFirst) {
  Harness h(10);  // the queue's drops do not change the start times kept
  h.fwd.OnEvent(toolUse("first"));
  h.fwd.OnEvent(toolUse("second"));
  h.now += std::chrono::milliseconds(5);
  h.fwd.OnEvent(toolUse("first"));  // started again: its new start counts, newest now
  for (size_t i = 0; i + 1 < kToolStartCapacity; ++i) h.fwd.OnEvent(toolUse("u" + std::to_string(i)));
  EXPECT_EQ(h.fwd.TrackedToolCalls(), kToolStartCapacity);  // "second" made room
  h.drain();
  h.now += std::chrono::milliseconds(7);
  const std::string last = "u" + std::to_string(kToolStartCapacity - 2);
  for (const char* id : {"second", "first", "u0"}) h.fwd.OnEvent(toolResult({{"tool_use_id", id}}));
  h.fwd.OnEvent(toolResult({{"tool_use_id", last}}));
  auto ev = h.drain();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_TRUE(ev[0].payload["duration_ms"].is_null());
  EXPECT_EQ(ev[1].payload["duration_ms"], 7);
  EXPECT_EQ(ev[2].payload["duration_ms"], 7);
  EXPECT_EQ(ev[3].payload["duration_ms"], 7);
  EXPECT_EQ(h.fwd.TrackedToolCalls(), kToolStartCapacity - 3);
}

TEST(EventForwarder, TurnIdOnEveryKindAndEmptyBetweenTurns) {
  Harness h;
  h.fwd.OnEvent(assistant("A"));
  h.fwd.OnEvent(toolUse("t"));
  auto ev = h.drain();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload["turn_id"], "trn_1");
  EXPECT_EQ(ev[1].payload["turn_id"], "trn_1");

  h.turn = "";
  h.fwd.OnEvent(assistant("B"));
  h.fwd.OnEvent(toolUse("t2"));
  ev = h.drain();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload, (Json{{"content", "B"}, {"turn_id", ""}}));
  EXPECT_FALSE(ev[1].payload.contains("turn_id"));
}

// Each event's idempotency key is its turn and its number in the turn: a
// turn run again numbers its events the same way, events outside any turn
// get keys of the forwarder's own that never repeat.
TEST(EventForwarder, KeysNumberEventsWithinTheirTurn) {
  Harness h;
  auto keys = [&] {
    std::vector<std::string> out;
    for (auto& e : h.drain()) out.push_back(e.key);
    return out;
  };
  h.fwd.OnEvent(toolUse("a"));
  h.fwd.OnEvent(toolResult({{"tool_use_id", "a"}}));
  h.fwd.OnEvent(Json{{"type", "compact"}, {"scope", "partial"}, {"phase", "start"}});
  EXPECT_EQ(keys(), (std::vector<std::string>{"event:trn_1:1", "event:trn_1:2", "event:trn_1:3"}));

  h.turn = "trn_2";
  h.fwd.OnEvent(toolUse("b"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"event:trn_2:1"}));

  h.turn = "";
  h.fwd.OnEvent(toolUse("c"));
  h.fwd.OnEvent(toolUse("d"));
  h.turn = "trn_1";  // the first turn run again
  h.fwd.OnEvent(toolUse("a"));
  h.turn = "";
  h.fwd.OnEvent(toolUse("e"));
  auto got = keys();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], "event:trn_1:1");
  std::set<std::string> loose = {got[0], got[1], got[3]};
  EXPECT_EQ(loose.size(), 3u);
  for (const auto& k : loose) EXPECT_TRUE(k.starts_with("event:evs_")) << k;
}

// The drop records of a run, each as "kind dropped".
struct DropLog {
  DropLog() {
    log::SetSink([this](std::string_view l) {
      if (l.find("运行时事件队列已满，丢弃事件") == std::string_view::npos) return;
      auto value = [&](std::string_view key) {
        size_t at = l.find(std::string(key) + "=");
        if (at == std::string_view::npos) return std::string("?");
        at += key.size() + 1;
        return std::string(l.substr(at, l.find_first_of(" \n", at) - at));
      };
      lines.push_back(value("kind") + " " + value("dropped"));
    });
  }
  ~DropLog() { log::SetSink(nullptr); }
  std::vector<std::string> take() { return std::exchange(lines, {}); }
  std::vector<std::string> lines;
};

TEST(EventForwarder, FullQueueDropsNewEventsWithOneWarningPerTurn) {
  DropLog drops;
  Harness h(3);
  for (int i = 0; i < 5; ++i) h.fwd.OnEvent(toolUse("t" + std::to_string(i)));
  EXPECT_EQ(h.fwd.Queued(), 3u);
  EXPECT_EQ(drops.take(), std::vector<std::string>{}) << "counted, written when the turn ends";
  h.fwd.OnEvent(assistant("step"));
  h.fwd.OnEvent(result("final"));  // the held-back text is dropped too
  EXPECT_EQ(drops.take(), std::vector<std::string>{"tool 3"});
  EXPECT_EQ(h.fwd.TryNext()->payload["tool_use_id"], "t0") << "earlier events stay queued";

  // The next turn counts afresh; an "error" event ends a turn like a result.
  h.fwd.ClearPending();
  h.fwd.OnEvent(toolUse("a"));  // fits the place just freed
  h.fwd.OnEvent(Json{{"type", "compact"}, {"scope", "partial"}, {"phase", "start"}});
  h.fwd.OnEvent(toolUse("b"));
  h.fwd.OnEvent(Json{{"type", "error"}, {"error", "boom"}});
  EXPECT_EQ(drops.take(), std::vector<std::string>{"compact 2"});
  // Drops left by a turn that never reached its end are written when the next starts.
  h.fwd.OnEvent(toolUse("c"));
  h.fwd.ClearPending();
  EXPECT_EQ(drops.take(), std::vector<std::string>{"tool 1"});
  h.fwd.ClearPending();
  EXPECT_EQ(drops.take(), std::vector<std::string>{});
}

TEST(EventForwarder, LongDroppingTurnWritesAtMostOneWarningASecond) {
  DropLog drops;
  Harness h(1);
  h.fwd.OnEvent(toolUse("kept"));
  std::vector<std::string> seen;
  // Drops at 0, 0.4, 0.999, 1.0 (one second after the first: written), 1.7,
  // 1.999, 2.7 (written), 2.9, then the end of the turn.
  const Clock::time_point start = h.now;
  for (int ms : {0, 400, 999, 1000, 1700, 1999, 2700, 2900}) {
    h.now = start + std::chrono::milliseconds(ms);
    h.fwd.OnEvent(toolResult({{"tool_use_id", "t" + std::to_string(ms)}}));
    for (auto& l : drops.take()) seen.push_back(std::to_string(ms) + ": " + l);
  }
  h.fwd.OnEvent(result(""));
  for (auto& l : drops.take()) seen.push_back("end: " + l);
  EXPECT_EQ(seen, (std::vector<std::string>{"1000: tool 4", "2700: tool 3", "end: tool 1"}));
  EXPECT_EQ(h.fwd.Queued(), 1u);
}

// Events of megabytes behind a slow poster must not pile up: the queue also
// ends at a byte bound, which a single event larger than it does not defeat.
TEST(EventForwarder, QueueEndsAtItsByteBoundButTakesAnyEventWhenEmpty) {
  DropLog drops;
  Harness h(200, 1000);
  auto sized = [](const std::string& id, size_t n) {
    return toolResult({{"tool_use_id", id}, {"content", std::string(n, 'x')}});
  };
  h.fwd.OnEvent(sized("a", 600));
  h.fwd.OnEvent(sized("b", 600));  // 1200 bytes would pass the bound
  h.fwd.OnEvent(sized("c", 100));  // still fits beside a
  EXPECT_EQ(h.fwd.Queued(), 2u);
  EXPECT_GE(h.fwd.QueuedBytes(), 700u);
  EXPECT_LE(h.fwd.QueuedBytes(), 1000u);
  ASSERT_EQ(h.fwd.TryNext()->payload["tool_use_id"], "a");
  ASSERT_EQ(h.fwd.TryNext()->payload["tool_use_id"], "c");
  EXPECT_EQ(h.fwd.QueuedBytes(), 0u) << "what the poster took no longer counts";

  h.fwd.OnEvent(sized("big", 5000));  // alone it fits, however large
  h.fwd.OnEvent(sized("d", 10));      // but nothing goes beside it
  h.fwd.OnEvent(assistant("step"));
  h.fwd.OnEvent(result("final"));
  EXPECT_EQ(drops.take(), std::vector<std::string>{"tool 3"}) << "b, d and the held-back text";
  auto ev = h.drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload["detail"], std::string(5000, 'x'));
  EXPECT_EQ(h.fwd.QueuedBytes(), 0u);
}

// Whether a tool event fits is decided before it is shaped; that must not
// change what is queued, what counts as a drop, or the tool's duration.
TEST(EventForwarder, DecidingBeforeShapingKeepsWhatFitsAndCountsOnlyRealDrops) {
  DropLog drops;
  Harness h(2);
  h.fwd.OnEvent(toolUse("x"));
  h.fwd.OnEvent(assistant("A"));
  h.fwd.OnEvent(toolUse("y"));  // the held-back text takes the last place; y is dropped
  h.fwd.OnEvent(toolUse(" "));  // no tool-use id: no record, so no drop either
  h.now += std::chrono::milliseconds(1500);
  ASSERT_EQ(h.fwd.TryNext()->payload["tool_use_id"], "x");  // the poster makes room
  h.fwd.OnEvent(toolResult({{"tool_use_id", "y"}}));                // fits, with y's duration
  h.fwd.OnEvent(result("final"));
  EXPECT_EQ(drops.take(), std::vector<std::string>{"tool 1"});
  auto ev = h.drain();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload["content"], "A");
  EXPECT_EQ(ev[1].payload["phase"], "result");
  EXPECT_EQ(ev[1].payload["duration_ms"], 1500);
}


// The stdout pump hands most tool events on as their lines, read for their
// ids only unless they are shaped: what is queued, dropped and timed must be
// what the same events give as parsed trees.
TEST(EventForwarder, EventsKeptAsLinesPostWhatTheirTreesPost) {
  const std::vector<std::string> lines = {
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"A"}]}})",
      R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","api_key":"k","env":{"TOKEN":"x"}}})",
      R"({"type":"progress","n":1})",
      R"({"type":"tool_result","tool_use_id":"t1","name":"Bash","content":"Bearer abc.def pa_0123456789ab","is_error":"true"})",
      R"({"type":"tool_use","id":"  ","tool_use_id":"t\u0032","tool_name":"Re\u0061d","tool_input":[1,"<&>"]})",
      "{\"type\":\"tool_result\",\"id\":\"t2\",\"output\":{\"password\":\"p\",\"text\":\"\xff\xfe\"}}",
      R"({"type":"tool_use","id":"t3","id":"t4","name":null})",
      R"({"type":"tool_result","tool_use_id":"t4","content":[{"type":"text","text":"中文"}]})",
      R"({"type":"tool_result","tool_use_id":"","id":"  "})",
      R"({"type":"assistant_delta","delta":{"text":"x"}})",
      R"({"type":"tool_use","type":"progress","id":"t5"})",
      R"({"type":"progress","type":"tool_use","id":"t6","name":"LS","input":{}})",
      R"({"type":"tool_use","id":7,"name":["x"]})",
      R"({"type":"assistant","message":{"content":"B"}})",
      R"({"type":"result","result":"done"})",
  };
  for (size_t capacity : {200u, 3u}) {
    SCOPED_TRACE(capacity);
    std::vector<std::string> posted[2], drops[2];
    for (int unparsed = 0; unparsed < 2; ++unparsed) {
      DropLog log;
      Harness h(capacity);
      for (const auto& line : lines) {
        h.now += std::chrono::milliseconds(250);
        session::StreamEvent ev;
        json::Json tree;
        if (unparsed) {
          ASSERT_EQ(session::readEvent(line, ev), session::LineKind::Event) << line;
        } else {
          ASSERT_EQ(session::decodeLine(line, tree), session::LineKind::Event) << line;
          ev = session::StreamEvent(std::move(tree));
        }
        h.fwd.OnEvent(ev);
      }
      for (auto& e : h.drain()) posted[unparsed].push_back(e.kind + " " + e.key + " " + json::Marshal(e.payload));
      drops[unparsed] = log.take();
    }
    EXPECT_EQ(posted[1], posted[0]);
    EXPECT_EQ(drops[1], drops[0]);
    EXPECT_GE(posted[0].size(), capacity == 3 ? 3u : 9u);
  }
}

}  // namespace
}  // namespace pelorin::host

namespace pelorin::host {
namespace {

// Long tool events stay their line in the buffer the stdout pump read them
// into and are parsed only when shaped: the bodies the poster sends for them
// must be the bytes that their trees, parsed at once, give.
TEST(EventForwarder, LongLinesTakenFromTheReaderPostWhatTheirTreesPost) {
  auto repeat = [](std::string_view piece, size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += piece;
    return s;
  };
  const std::string secrets =
      R"(line: Authorization: Bearer abc.DEF-123 key sk-0123456789abcdef \u003c\u0026\u003e \"q\" caf\u00e9 中文\n)";
  const std::vector<std::string> lines = {
      R"({"type":"tool_use","id":"w1","name":"Write","input":{"path":"/w/a","api_key":"sk-abcdefghijkl","content":")" +
          repeat(R"(text pa_0123456789ab \t tab\n)", 2u << 20) + R"("}})",
      R"({"type":"tool_result","tool_use_id":"w1","name":"Write","content":")" + repeat(secrets, 3u << 20) +
          "\xff\xfe" + R"(","is_error":false})",
      R"({"type":"tool_result","tool_use_id":"s1","content":"short, read with the tail of the long line"})",
      // An assistant message is read for its text from its line, which takes
      // the reader's room over like a tool event's.
      R"({"type":"assistant","message":{"content":")" + repeat("thinking ", 1u << 20) + R"("}})",
      // A long line that is parsed at once leaves the reader's room in use ...
      R"({"type":"system","subtype":"note","text":")" + repeat("noted ", 1u << 20) + R"("})",
      // ... so a shorter long line after it is copied out of that room.
      R"({"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":")" +
          repeat("bearer  tok_en ", 100u << 10) + R"("}],"is_error":"true"})",
      R"({"type":"tool_result","id":"e1","output":")" + repeat("x\u2028y ", 2u << 20) + R"("})",
  };
  std::string stream;
  for (const auto& l : lines) stream += l + "\n";
  stream.pop_back();  // the last line ends the stream without its "\n"

  std::vector<std::string> want, got;
  {
    Harness h;
    for (const auto& line : lines) {
      Json tree;
      ASSERT_EQ(session::decodeLine(line, tree), session::LineKind::Event);
      h.now += std::chrono::milliseconds(40);
      h.fwd.OnEvent(tree);
      for (auto& e : h.drain()) want.push_back(e.kind + " " + e.key + " " + json::Standard(e.payload));
    }
  }
  Harness h;
  size_t pos = 0;
  session::LineReader reader(
      [&](char* buf, size_t len) -> Result<size_t> {
        size_t n = std::min({len, size_t{64} << 10, stream.size() - pos});
        stream.copy(buf, n, pos);
        pos += n;
        return n;
      },
      session::kStdoutBuffer, session::kMaxLineBytes);
  size_t adopted = 0;
  std::string_view line;
  while (reader.Next(line) == session::LineReader::Status::Line) {
    const size_t before = reader.capacity();
    session::StreamEvent ev;
    ASSERT_EQ(session::readEvent(line, ev, &reader), session::LineKind::Event);
    if (reader.capacity() < before) ++adopted;
    h.now += std::chrono::milliseconds(40);
    h.fwd.OnEvent(ev);
    for (auto& e : h.drain()) got.push_back(e.kind + " " + e.key + " " + json::Standard(e.payload));
  }
  EXPECT_EQ(adopted, 4u) << "the first two tool events, the assistant message and the last one keep the reader's buffer";
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(got[i] == want[i]) << i << ": " << got[i].substr(0, 200) << "\n vs " << want[i].substr(0, 200);
  }
  EXPECT_GE(want.size(), 5u);
}

}  // namespace
}  // namespace pelorin::host
