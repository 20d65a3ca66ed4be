#include "net/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/websocket_test_server.h"
#include "net/websocket_url.h"

namespace pelorin::net {
namespace {

using namespace std::chrono_literals;
using testing::TestWebSocketServer;

std::string WSURL(const TestWebSocketServer& srv, std::string_view path = "/ws/test") {
  auto u = BridgeURL(srv.HTTPURL(), path, "agent-1");
  EXPECT_TRUE(u.has_value());
  return *u;
}

std::shared_ptr<WebSocket> MustDial(const std::string& url, WebSocketOptions opts = {}) {
  auto c = WebSocket::Dial(Context::Background(), url, opts);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? *c : nullptr;
}

TEST(BridgeURL, BuildsEndpointFromBaseURL) {
  struct Case {
    const char* api;
    const char* want;
  } cases[] = {
      {"http://127.0.0.2:8080", "ws://127.0.0.2:8080/ws/runner/x?agent_id=a%2Fb+c"},
      {"https://cp.example/base//", "wss://cp.example/base/ws/runner/x?agent_id=a%2Fb+c"},
      {"HTTPS://user:pw@cp.example:8443/p?q=1#frag",
       "wss://cp.example:8443/p/ws/runner/x?agent_id=a%2Fb+c"},
      {"http://[::1]:9/", "ws://[::1]:9/ws/runner/x?agent_id=a%2Fb+c"},
  };
  for (const auto& c : cases) {
    auto got = BridgeURL(c.api, "/ws/runner/x", "a/b c");
    ASSERT_TRUE(got.has_value()) << c.api << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.api;
  }
  for (const char* bad : {"", "no-scheme", "http://", "http://h:99999", "http://h:x/", "ht tp://h"}) {
    EXPECT_FALSE(BridgeURL(bad, "/ws", "a").has_value()) << bad;
  }
}

TEST(WebSocket, HandshakeCarriesHeadersAndNothingElse) {
  TestWebSocketServer srv;
  WebSocketOptions opts;
  opts.headers = {{"Authorization", "Bearer pa_secret"}};
  auto conn = MustDial(WSURL(srv, "/ws/runner/workspace"), opts);
  ASSERT_TRUE(conn);
  auto sc = srv.Accept();
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->target, "/ws/runner/workspace?agent_id=agent-1");
  EXPECT_EQ(sc->headers["authorization"], "Bearer pa_secret");
  EXPECT_EQ(sc->headers["host"], "127.0.0.2:" + std::to_string(srv.port()));
  EXPECT_EQ(sc->headers.count("sec-websocket-extensions"), 0u);
  EXPECT_EQ(sc->headers.count("sec-websocket-protocol"), 0u);
}

TEST(WebSocket, TextAndBinaryBothWays) {
  TestWebSocketServer srv;
  auto conn = MustDial(WSURL(srv));
  ASSERT_TRUE(conn);
  auto sc = srv.Accept();
  ASSERT_TRUE(sc);

  ASSERT_TRUE(conn->SendText(Context::Background(), "{\"a\":1}"));
  ASSERT_TRUE(conn->SendBinary(Context::Background(), std::string("\0\x01z", 3)));
  ASSERT_TRUE(conn->SendBinary(Context::Background(), ""));
  auto m1 = sc->Next(), m2 = sc->Next(), m3 = sc->Next();
  ASSERT_TRUE(m1 && m2 && m3);
  EXPECT_FALSE(m1->binary);
  EXPECT_EQ(m1->data, "{\"a\":1}");
  EXPECT_TRUE(m2->binary);
  EXPECT_EQ(m2->data, std::string("\0\x01z", 3));
  EXPECT_TRUE(m3->binary);
  EXPECT_EQ(m3->data, "");

  sc->SendText("hello");
  sc->SendBinary(std::string(100000, 'b'));
  auto r1 = conn->Read();
  auto r2 = conn->Read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->type, MessageType::Text);
  EXPECT_EQ(r1->data, "hello");
  EXPECT_EQ(r2->type, MessageType::Binary);
  EXPECT_EQ(r2->data, std::string(100000, 'b'));
}

// Frames of every size around the protocol layer's own 1536-byte buffer and
// the client's 32 KiB read buffer: every message arrives whole and in order,
// text split inside its UTF-8 characters, a ping between messages.
TEST(WebSocket, MessagesInFramesOfAnySizeArriveWhole) {
  TestWebSocketServer srv;
  std::string text;
  while (text.size() < 70000) text += "\xe4\xb8\xad\xe6\x96\x87 text \xf0\x9f\x98\x80 ";
  std::string binary(100001, '\0');
  for (size_t i = 0; i < binary.size(); i++) binary[i] = static_cast<char>(i * 2654435761u >> 11);
  for (size_t frame : {size_t{8}, size_t{1000}, size_t{1535}, size_t{1536}, size_t{1537}, size_t{4096},
                       size_t{32767}, size_t{32768}, size_t{32769}, size_t{0}}) {
    SCOPED_TRACE(::testing::Message() << "frames of " << frame << " bytes");
    auto conn = MustDial(WSURL(srv));
    ASSERT_TRUE(conn);
    auto sc = srv.Accept();
    ASSERT_TRUE(sc);
    sc->SetFrameSize(frame);
    sc->SendText(text);
    sc->SendBinary(binary);
    sc->Ping();
    sc->SendBinary("");
    sc->SendText("x");
    sc->SendBinary(binary.substr(0, 40000));
    const std::pair<MessageType, std::string> want[] = {
        {MessageType::Text, text},        {MessageType::Binary, binary},
        {MessageType::Binary, ""},        {MessageType::Text, "x"},
        {MessageType::Binary, binary.substr(0, 40000)},
    };
    for (const auto& [type, data] : want) {
      auto m = conn->Read();
      ASSERT_TRUE(m.has_value()) << m.error().message();
      EXPECT_EQ(m->type, type);
      EXPECT_TRUE(m->data == data) << "a message of " << m->data.size() << " bytes, want " << data.size();
    }
    for (int i = 0; i < 1000 && sc->pongs.load() == 0; i++) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(sc->pongs.load(), 1);
  }
}

// A buffer handed back after Read carries the next message of 4 KiB or more,
// and every message arrives exactly, also after a longer one in the same
// buffer; a small message keeps to a string of its own.
TEST(WebSocket, RecycledBuffersCarryLaterMessagesExactly) {
  TestWebSocketServer srv;
  auto conn = MustDial(WSURL(srv));
  ASSERT_TRUE(conn);
  auto sc = srv.Accept();
  ASSERT_TRUE(sc);
  const size_t sizes[] = {60000, 59000, 50000, 49000, 12, 40000, 39000, 4096};
  std::vector<const char*> buffers;
  for (size_t i = 0; i < std::size(sizes); i++) {
    std::string data(sizes[i], static_cast<char>('a' + i));
    i % 2 ? sc->SendBinary(data) : sc->SendText(data);
    auto m = conn->Read();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->type, i % 2 ? MessageType::Binary : MessageType::Text);
    EXPECT_TRUE(m->data == data) << "message " << i << ": " << m->data.size() << " bytes";
    buffers.push_back(m->data.data());
    conn->Recycle(std::move(m->data));
  }
  for (size_t i = 1; i < std::size(sizes); i++) {
    if (sizes[i] < 4096) {
      EXPECT_NE(buffers[i], buffers[0]) << "message " << i;
    } else {
      EXPECT_EQ(buffers[i], buffers[0]) << "message " << i << " got a new buffer";
    }
  }
}

// The buffer of a message written is spare for the next message to be built
// in (a download's pieces); a small one is not kept.
TEST(WebSocket, WrittenMessagesLeaveTheirBuffersForTheNext) {
  TestWebSocketServer srv;
  auto conn = MustDial(WSURL(srv));
  ASSERT_TRUE(conn);
  auto sc = srv.Accept();
  ASSERT_TRUE(sc);
  EXPECT_EQ(conn->TakeBuffer().capacity(), std::string().capacity());
  auto spareAfterSending = [&](std::string data) {
    const char* p = data.data();
    EXPECT_TRUE(conn->SendBinary(Context::Background(), std::move(data)));
    EXPECT_TRUE(sc->Next().has_value());
    std::string b;
    // Kept once the write has completed, just after the server read it.
    for (int i = 0; i < 1000 && b.capacity() < 4096; i++) {
      b = conn->TakeBuffer();
      if (b.capacity() < 4096) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(b.empty());
    return std::pair(b.data() == p, std::move(b));
  };
  auto [same, b] = spareAfterSending(std::string(70007, 'w'));
  EXPECT_TRUE(same);
  EXPECT_GE(b.capacity(), 70007u);
  EXPECT_TRUE(conn->SendBinary(Context::Background(), std::string(100, 's')));
  EXPECT_TRUE(sc->Next().has_value());
  auto [same2, b2] = spareAfterSending(std::move(b.append(65543, 'v')));
  EXPECT_TRUE(same2);
  EXPECT_EQ(conn->TakeBuffer().capacity(), std::string().capacity());  // the 100 bytes' was not kept

  // Spares nobody takes are freed within two spells of 2 s.
  ASSERT_TRUE(conn->SendBinary(Context::Background(), std::string(20000, 'z')));
  EXPECT_TRUE(sc->Next().has_value());
  for (int i = 0; i < 1000 && conn->SpareBytes() == 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_GE(conn->SpareBytes(), 20000u);
  for (int i = 0; i < 600 && conn->SpareBytes() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(conn->SpareBytes(), 0u);
}

TEST(WebSocket, ReadLimitEndsTheConnection) {
  TestWebSocketServer srv;
  auto conn = MustDial(WSURL(srv));
  ASSERT_TRUE(conn);
  auto sc = srv.Accept();
  ASSERT_TRUE(sc);
  const size_t limit = 8u << 20;
  sc->SendBinary(std::string(limit, 'x'));  // exactly at the limit: accepted
  sc->SendBinary(std::string(limit + 1, 'y'));
  sc->SendText("never seen");
  auto first = conn->Read();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->data.size(), limit);
  auto second = conn->Read();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "websocket: read limit exceeded");
  EXPECT_TRUE(sc->WaitEnded());
  EXPECT_FALSE(conn->Read().has_value());
  EXPECT_FALSE(conn->SendText(Context::Background(), "late").has_value());
}

TEST(WebSocket, PingIsAnsweredAndServerCloseEndsReads) {
  TestWebSocketServer srv;
  auto conn = MustDial(WSURL(srv));
  ASSERT_TRUE(conn);
  auto sc = srv.Accept();
  ASSERT_TRUE(sc);
  std::thread reader([&] {
    auto r = conn->Read();
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().message(), "websocket: close 1000");
    }
  });
  sc->Ping();
  for (int i = 0; i < 1000 && sc->pongs.load() == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sc->pongs.load(), 1);
  sc->CloseHandshake();
  reader.join();
  EXPECT_TRUE(sc->WaitEnded());
  EXPECT_TRUE(sc->close_frame.load());  // the client answered the close frame
}

TEST(WebSocket, CloseSendsNoCloseFrameAndWakesReader) {
  TestWebSocketServer srv;
  auto conn = MustDial(WSURL(srv));
  ASSERT_TRUE(conn);
  auto sc = srv.Accept();
  ASSERT_TRUE(sc);
  std::thread reader([&] { EXPECT_FALSE(conn->Read().has_value()); });
  std::this_thread::sleep_for(20ms);
  conn->Close();
  conn->Close();
  reader.join();
  ASSERT_TRUE(sc->WaitEnded());
  EXPECT_FALSE(sc->close_frame.load());
  EXPECT_FALSE(conn->SendText(Context::Background(), "x").has_value());
}

TEST(WebSocket, DialFailures) {
  TestWebSocketServer srv;
  WebSocketOptions quick;
  quick.handshake_timeout = 300ms;
  struct Case {
    const char* name;
    TestWebSocketServer::Mode mode;
    std::string want;
  } cases[] = {
      {"declined", TestWebSocketServer::Mode::Reject401, "bad handshake (HTTP 401)"},
      {"no answer", TestWebSocketServer::Mode::Stall, "handshake timed out"},
  };
  for (const auto& c : cases) {
    srv.SetMode(c.mode);
    auto r = WebSocket::Dial(Context::Background(), WSURL(srv), quick);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.name << ": " << r.error().message();
  }

  // A cancelled context ends a dial that would otherwise wait its full limit.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto r = WebSocket::Dial(ctx, WSURL(srv), {});
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsCanceled(r.error())) << r.error().message();

  // Nothing listens on a port of a closed server.
  int port;
  {
    TestWebSocketServer gone;
    port = gone.port();
  }
  auto refused = WebSocket::Dial(Context::Background(),
                                 "ws://127.0.0.2:" + std::to_string(port) + "/ws", quick);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("refused"), std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(WebSocket::Dial(Context::Background(), "http://127.0.0.2/ws", quick).has_value());
}

TEST(WebSocket, SlowServerMakesSendersWaitInsteadOfQueueing) {
  TestWebSocketServer srv;
  WebSocketOptions opts;
  opts.write_queue_limit = 1u << 20;
  auto conn = MustDial(WSURL(srv), opts);
  ASSERT_TRUE(conn);
  auto sc = srv.Accept();
  ASSERT_TRUE(sc);
  sc->SetReading(false);

  const std::string chunk(256 * 1024, 'q');
  int sent = 0;
  bool blocked = false;
  for (int i = 0; i < 2000 && !blocked; i++) {  // at most 500 MiB
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto st = conn->SendBinary(ctx, chunk);
    if (!st) {
      EXPECT_TRUE(IsCanceled(st.error())) << st.error().message();
      blocked = true;
    } else {
      sent++;
    }
    EXPECT_LE(conn->QueuedBytes(), opts.write_queue_limit);
  }
  ASSERT_TRUE(blocked) << "never blocked after " << sent << " messages";

  // A sender blocked without a deadline is released by Close (a join that
  // never returns is the failure). The writer may still make some room
  // first, where the socket's buffers grow (seen under wine): such sends
  // succeed and count as queued.
  std::atomic<int> late{0};
  std::thread sender([&] {
    while (conn->SendBinary(Context::Background(), chunk)) late++;
  });
  std::this_thread::sleep_for(50ms);
  conn->Close();
  sender.join();
  sent += late.load();

  // Everything queued before the block reached the server in order and whole.
  sc->SetReading(true);
  int got = 0;
  while (auto m = sc->Next(1s)) {
    ASSERT_EQ(m->data.size(), chunk.size());
    got++;
  }
  EXPECT_GT(got, 0);
  EXPECT_LE(got, sent + 1);  // the message in flight at Close may still be finished
}

// The direct handler gets a message only when nothing is ahead of it: what
// comes while the reader is still dealing with a message queues behind it,
// so the messages are dealt with in the order sent, whichever thread takes
// each. A declined message goes to Read, and the handler's Sends do not wait
// for room, although the queue is beyond its limit (only the I/O thread, busy
// in the handler, could make room).
TEST(WebSocket, DirectHandlerTakesAMessageOnlyWhenNothingIsAheadOfIt) {
  TestWebSocketServer srv;
  WebSocketOptions opts;
  opts.write_queue_limit = 1;
  auto conn = MustDial(WSURL(srv), opts);
  ASSERT_TRUE(conn);
  auto sc = srv.Accept();
  ASSERT_TRUE(sc);

  std::mutex mu;
  std::vector<std::string> dealt;  // in the order dealt with, by either side
  int direct = 0;
  const std::thread::id testThread = std::this_thread::get_id();
  std::thread::id readerThread;
  conn->SetDirectHandler([&](const WebSocketMessage& m) {
    EXPECT_NE(std::this_thread::get_id(), testThread);
    if (m.type == MessageType::Text) return false;
    {
      std::lock_guard<std::mutex> g(mu);
      EXPECT_NE(std::this_thread::get_id(), readerThread);
      dealt.push_back(m.data);
      direct++;
    }
    EXPECT_TRUE(conn->SendText(Context::Background(), "a:" + m.data));
    EXPECT_TRUE(conn->SendText(Context::Background(), "b:" + m.data));
    return true;
  });
  std::thread reader([&] {
    {
      std::lock_guard<std::mutex> g(mu);
      readerThread = std::this_thread::get_id();
    }
    while (auto m = conn->Read()) {
      // A text message takes a while, as an open does: binary ones that
      // come meanwhile must wait for it.
      if (m->type == MessageType::Text) std::this_thread::sleep_for(2ms);
      std::lock_guard<std::mutex> g(mu);
      dealt.push_back(m->data);
    }
  });

  constexpr int kGroups = 20;
  std::vector<std::string> sent;
  for (int g = 0; g < kGroups; g++) {
    // A binary message first, while the reader waits with nothing queued;
    // then a text one and binary ones behind it.
    for (int i = 0; i < 5; i++) {
      std::string data = std::to_string(g) + "." + std::to_string(i);
      sent.push_back(data);
      if (i == 1) {
        sc->SendText(data);
      } else {
        sc->SendBinary(data);
      }
    }
    for (int wait = 0; wait < 2000; wait++) {
      {
        std::lock_guard<std::mutex> lk(mu);
        if (dealt.size() == sent.size()) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(dealt, sent) << "group " << g;
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_GT(direct, 0);
    EXPECT_LT(direct, static_cast<int>(sent.size()));
  }
  // Both answers to every message taken directly arrived, in order.
  std::vector<std::string> answers;
  for (int n = 0; n < 2 * direct; n++) {
    auto m = sc->Next();
    ASSERT_TRUE(m) << "only " << n << " answers";
    answers.push_back(m->data);
  }
  for (size_t n = 0; n + 1 < answers.size(); n += 2) {
    EXPECT_EQ(answers[n].substr(0, 2), "a:");
    EXPECT_EQ(answers[n + 1], "b:" + answers[n].substr(2));
  }
  conn->Close();
  reader.join();
}

// A KeepIO handle keeps the I/O thread for work posted to it, also after
// the connection has closed; once the last handle is dropped the thread
// ends, and KeepIO refuses from then on.
TEST(WebSocket, KeepIOHoldsTheThreadForPostedWorkUntilDropped) {
  TestWebSocketServer srv;
  auto conn = MustDial(WSURL(srv));
  ASSERT_TRUE(conn);
  auto sc = srv.Accept();
  ASSERT_TRUE(sc);
  std::shared_ptr<void> keep = conn->KeepIO();
  ASSERT_TRUE(keep);
  conn->Close();
  ASSERT_TRUE(sc->WaitEnded());  // the socket is closed: without the handle the thread would end

  std::promise<std::thread::id> ran;
  boost::asio::post(conn->IOContext(), [&] { ran.set_value(std::this_thread::get_id()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  EXPECT_TRUE(conn->KeepIO());  // still running: a second handle, dropped at once

  keep.reset();
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; i++) {
    refused = conn->KeepIO() == nullptr;
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
}

// Many senders, a reader and a closer at once: every message arrives whole,
// in each sender's order; tsan checks that the stream is never shared.
TEST(WebSocket, ConcurrentSendersReaderAndClose) {
  TestWebSocketServer srv;
  WebSocketOptions opts;
  opts.write_queue_limit = 64 * 1024;  // small, so senders contend for room
  auto conn = MustDial(WSURL(srv), opts);
  ASSERT_TRUE(conn);
  auto sc = srv.Accept();
  ASSERT_TRUE(sc);

  constexpr int kSenders = 16, kEach = 200, kFromServer = 300;
  for (int i = 0; i < kFromServer; i++) sc->SendText("s" + std::to_string(i));
  std::atomic<int> read_count{0};
  std::thread reader([&] {
    while (auto m = conn->Read()) {
      EXPECT_EQ(m->data, "s" + std::to_string(read_count.load()));
      read_count++;
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string msg = std::to_string(t) + ":" + std::to_string(i) + ":";
        msg.append(static_cast<size_t>((t * 7919 + i * 104729) % 20000), static_cast<char>('a' + t));
        auto type = i % 2 ? MessageType::Binary : MessageType::Text;
        ASSERT_TRUE(conn->Send(Context::Background(), type, std::move(msg)));
      }
    });
  }
  for (auto& s : senders) s.join();

  std::map<int, int> next;
  for (int n = 0; n < kSenders * kEach; n++) {
    auto m = sc->Next();
    ASSERT_TRUE(m) << "only " << n << " messages arrived";
    int t = std::stoi(m->data);
    size_t c1 = m->data.find(':'), c2 = m->data.find(':', c1 + 1);
    int i = std::stoi(m->data.substr(c1 + 1));
    EXPECT_EQ(i, next[t]) << "sender " << t << " out of order";
    next[t] = i + 1;
    EXPECT_EQ(m->binary, i % 2 == 1);
    EXPECT_EQ(m->data.size() - c2 - 1, static_cast<size_t>((t * 7919 + i * 104729) % 20000));
    EXPECT_EQ(m->data.find_first_not_of(static_cast<char>('a' + t), c2 + 1), std::string::npos);
  }
  for (int i = 0; i < 1000 && read_count.load() < kFromServer; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(read_count.load(), kFromServer);

  // Close while senders are still busy: all of them return, none hangs.
  std::atomic<bool> stop{false};
  std::vector<std::thread> late;
  for (int t = 0; t < 8; t++) {
    late.emplace_back([&] {
      while (!stop.load()) {
        if (!conn->SendBinary(Context::Background(), std::string(4096, 'z'))) return;
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  std::thread closer([&] { conn->Close(); });
  closer.join();
  for (auto& s : late) s.join();
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace pelorin::net
