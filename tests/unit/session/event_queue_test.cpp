#include "session/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace pelorin::session {
namespace {

using json::Json;
using namespace std::chrono_literals;

Json event(int n) { return Json{{"n", n}, {"nested", {{"list", {n, "x"}}}}}; }

// A producer pushing `count` events and the end marker, the consumer checking
// order and handing every event back, while the producer frees them: across
// batches, flushes and a full queue.
TEST(EventQueue, DeliversInOrderWhileSpentEventsGoBack) {
  for (size_t capacity : {size_t{1}, size_t{8}, size_t{8192}}) {
    EventQueue q(capacity);
    const int count = 1000;
    std::thread producer([&] {
      for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(q.Push(Context::Background(), StreamItem{false, event(i)}));
        if (i % 97 == 0) ASSERT_TRUE(q.Flush(Context::Background()));
      }
      ASSERT_TRUE(q.Push(Context::Background(), StreamItem{true, {}}));
      ASSERT_TRUE(q.Flush(Context::Background()));
    });
    int next = 0;
    for (;;) {
      auto item = q.Pop(Context::Background(), 10s);
      ASSERT_TRUE(item) << "capacity " << capacity << " after " << next;
      if (item->end) break;
      ASSERT_EQ(item->event, event(next)) << "capacity " << capacity;
      ++next;
      q.Recycle(std::move(item->event));
    }
    producer.join();
    EXPECT_EQ(next, count) << "capacity " << capacity;
    EXPECT_EQ(q.TryPop(), std::nullopt) << "capacity " << capacity;
  }
}

// The consumer takes a whole batch at once; what it holds still counts and
// still comes out in order, before anything handed over later.
TEST(EventQueue, CountsAndOrdersWhatTheConsumerHasTaken) {
  EventQueue q(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.Push(Context::Background(), StreamItem{false, event(i)}));
  ASSERT_TRUE(q.Flush(Context::Background()));
  EXPECT_EQ(q.Pop(Context::Background())->event, event(0));
  EXPECT_EQ(q.Size(), 3u);
  ASSERT_TRUE(q.Push(Context::Background(), StreamItem{false, event(4)}));
  ASSERT_TRUE(q.Flush(Context::Background()));
  EXPECT_EQ(q.Size(), 4u);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(q.TryPop()->event, event(i));
  EXPECT_EQ(q.TryPop(), std::nullopt);
  EXPECT_EQ(q.Pop(Context::Background(), 10ms), std::nullopt);
}

// Spent events of any shape are freed by the producer, even nested far deeper
// than the decoder accepts, without exhausting its stack.
TEST(EventQueue, FreesDeepAndWideSpentEvents) {
  const int depth = 200000;
  Json deep = Json::array();
  for (int i = 0; i < depth; ++i) deep = Json::array({std::move(deep), i});
  Json wide = Json::object();
  for (int i = 0; i < 1000; ++i) wide["k" + std::to_string(i)] = event(i);
  Json deepObject = "leaf";
  for (int i = 0; i < depth; ++i) deepObject = Json{{"in", std::move(deepObject)}, {"i", i}};

  EventQueue q(16);
  for (Json* spent : {&deep, &wide, &deepObject}) {
    ASSERT_TRUE(q.Push(Context::Background(), StreamItem{false, std::move(*spent)}));
    ASSERT_TRUE(q.Flush(Context::Background()));
    auto item = q.Pop(Context::Background());
    ASSERT_TRUE(item);
    q.Recycle(std::move(item->event));
  }
  // The consumer's next take passes the spent events on, the producer's next
  // hand-over takes them back, and its flush frees them.
  for (int n : {1, 2}) {
    ASSERT_TRUE(q.Push(Context::Background(), StreamItem{false, event(n)}));
    ASSERT_TRUE(q.Flush(Context::Background()));
    EXPECT_EQ(q.Pop(Context::Background())->event, event(n));
  }
}

// Spent events that come back as fast as the producer frees them, so that its
// list of them never runs empty, must not make that list grow with the turn.
TEST(EventQueue, SpentEventsArrivingAsFastAsFreedDoNotPileUp) {
  EventQueue q(1024);
  auto cycle = [&](int batches) {
    for (int i = 0; i < 64 * batches; ++i) ASSERT_TRUE(q.Push(Context::Background(), StreamItem{false, event(i)}));
    for (int i = 0; i < 64 * batches; ++i) {
      auto item = q.TryPop();
      ASSERT_TRUE(item);
      q.Recycle(std::move(item->event));
    }
  };
  // A consumer that fell behind hands back many batches at once (as when the
  // queue was full); from then on spent events come back as fast as freed.
  cycle(8);
  size_t most = 0;
  for (int i = 0; i < 2000; ++i) {
    cycle(1);
    most = std::max(most, q.SpentHeld());
  }
  EXPECT_LE(most, 1000u);
}

// A big event is freed when the consumer is done with it, not held until the
// consumer's next take, which may be a turn away.
TEST(EventQueue, BigSpentEventsAreFreedAtOnce) {
  EventQueue q(128);
  Json big = {{"type", "tool_result"}, {"content", std::string(EventQueue::kFreeAtOnce, 'x')}};
  ASSERT_TRUE(q.Push(Context::Background(), StreamItem{false, big, EventQueue::kFreeAtOnce + 40}));
  ASSERT_TRUE(q.Push(Context::Background(), StreamItem{false, event(1), 30}));
  ASSERT_TRUE(q.Flush(Context::Background()));
  auto first = q.Pop(Context::Background());
  auto second = q.Pop(Context::Background());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes, EventQueue::kFreeAtOnce + 40);
  q.Recycle(std::move(first->event), first->bytes);
  q.Recycle(std::move(second->event), second->bytes);
  // The consumer's next take passes its spent events on; the producer's next
  // hand-over takes them: the small one only.
  ASSERT_TRUE(q.Push(Context::Background(), StreamItem{false, event(2), 30}));
  ASSERT_TRUE(q.Flush(Context::Background()));
  ASSERT_TRUE(q.TryPop());
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(q.Push(Context::Background(), StreamItem{false, event(i), 30}));
  EXPECT_EQ(q.SpentHeld(), 1u);
}

// A consumer that waits is woken for a few batches at once: a batch handed
// over without waking it must still reach it at the producer's flush, even
// when nothing is left in the producer's hands by then.
TEST(EventQueue, WaitingConsumerGetsBatchesHandedOverBeforeTheFlush) {
  for (int batches : {1, 2}) {
    EventQueue q(8192);
    std::atomic<bool> waiting{false};
    std::optional<StreamItem> got;
    Clock::duration took{};
    std::thread consumer([&] {
      waiting = true;
      auto start = Clock::now();
      got = q.Pop(Context::Background(), 30s);
      took = Clock::now() - start;
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // the consumer is in its wait by now
    for (int i = 0; i < 64 * batches; ++i) ASSERT_TRUE(q.Push(Context::Background(), StreamItem{false, event(i)}));
    ASSERT_TRUE(q.Flush(Context::Background()));
    consumer.join();
    ASSERT_TRUE(got) << batches;
    EXPECT_EQ(got->event, event(0));
    EXPECT_LT(took, 10s) << "woken by the flush, not by the end of its wait";
  }
}

// A turn's reader frees the events it is done with when it ends: they are not
// kept until the next turn's first take hands them to the producer.
TEST(EventQueue, TurnReaderFreesItsSpentEventsAtItsEnd) {
  for (bool freeAtEnd : {false, true}) {
    EventQueue q(128);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Push(Context::Background(), StreamItem{false, event(i), 30}));
    ASSERT_TRUE(q.Flush(Context::Background()));
    {
      EventQueue::Reader reader(q, freeAtEnd);
      for (int i = 0; i < 3; ++i) {
        auto item = reader.TryPop();
        ASSERT_TRUE(item);
        reader.Recycle(std::move(item->event), item->bytes);
      }
    }
    // The next turn's first take, then the producer's next hand-over.
    ASSERT_TRUE(q.Push(Context::Background(), StreamItem{false, event(3), 30}));
    ASSERT_TRUE(q.Flush(Context::Background()));
    ASSERT_TRUE(q.TryPop());
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(q.Push(Context::Background(), StreamItem{false, event(i), 30}));
    EXPECT_EQ(q.SpentHeld(), freeAtEnd ? 0u : 3u) << freeAtEnd;
  }
}


// While a turn takes events, at most one big event is on its way: the next
// one waits until the consumer is done with the one it took (gave it back,
// or asked for the next item), while small events pass; between turns big
// events queue up as any others. A hand-over under a context that has ended
// fails exactly when it would have to wait.
TEST(EventQueue, OneBigEventIsOnItsWayAtATime) {
  const Context bg = Context::Background();
  auto [stopped, cancel] = WithCancel(bg);
  cancel();
  const size_t big = EventQueue::kFreeAtOnce;
  {
    EventQueue q(128);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(q.Push(stopped, StreamItem{false, event(i), big}));
      EXPECT_TRUE(q.Flush(stopped)) << "between turns";
    }
    EXPECT_EQ(q.Size(), 3u);
  }
  for (bool recycle : {true, false}) {
    SCOPED_TRACE(recycle ? "given back" : "next item asked for");
    EventQueue q(128);
    q.SetConsuming(true);
    ASSERT_TRUE(q.Push(bg, StreamItem{false, event(1), big}));
    ASSERT_TRUE(q.Flush(bg));
    ASSERT_TRUE(q.Push(stopped, StreamItem{false, event(2), big}));
    EXPECT_FALSE(q.Flush(stopped)) << "a second big event while the first is queued";
    auto first = q.Pop(bg);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->event.tree(), event(1));
    ASSERT_TRUE(q.Push(stopped, StreamItem{false, event(3), big + 1}));
    EXPECT_FALSE(q.Flush(stopped)) << "a second big event while the consumer holds the first";
    ASSERT_TRUE(q.Push(stopped, StreamItem{false, event(4), 30}));
    EXPECT_TRUE(q.Flush(stopped)) << "a small event passes";
    if (recycle) {
      q.Recycle(std::move(first->event), first->bytes);
    } else {
      auto small = q.Pop(bg);
      ASSERT_TRUE(small);
      EXPECT_EQ(small->event.tree(), event(4));
    }
    ASSERT_TRUE(q.Push(stopped, StreamItem{false, event(5), big}));
    EXPECT_TRUE(q.Flush(stopped)) << "the consumer is done with the first";
    std::vector<Json> rest;
    while (auto item = q.TryPop()) rest.push_back(item->event.tree());
    const std::vector<Json> want = recycle ? std::vector<Json>{event(4), event(5)} : std::vector<Json>{event(5)};
    EXPECT_EQ(rest, want);
  }
}

// While a turn takes events, the producer waits after handing a big event
// over until the turn is done with it; between turns nobody takes it, and
// the producer reads on.
TEST(EventQueue, WhileATurnTakesEventsTheProducerWaitsForItsBigEvent) {
  const Context bg = Context::Background();
  auto [stopped, cancel] = WithCancel(bg);
  cancel();
  const size_t big = EventQueue::kFreeAtOnce;
  EventQueue q(128);
  ASSERT_TRUE(q.Push(bg, StreamItem{false, event(1), big}));
  ASSERT_TRUE(q.Flush(bg));
  EXPECT_TRUE(q.WaitForBig(stopped)) << "between turns";
  q.SetConsuming(true);
  EXPECT_FALSE(q.WaitForBig(stopped)) << "queued for the turn";
  auto first = q.Pop(bg);
  ASSERT_TRUE(first);
  EXPECT_FALSE(q.WaitForBig(stopped)) << "taken, not done with";
  q.Recycle(std::move(first->event), first->bytes);
  EXPECT_TRUE(q.WaitForBig(stopped)) << "given back";

  // A producer waiting for real goes on when the turn ends.
  ASSERT_TRUE(q.Push(bg, StreamItem{false, event(2), big}));
  ASSERT_TRUE(q.Flush(bg));
  std::atomic<bool> waited{false};
  std::thread producer([&] { waited = q.WaitForBig(bg); });
  q.SetConsuming(false);
  producer.join();
  EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace pelorin::session
