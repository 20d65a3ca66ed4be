#include "terminal/terminal_client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.h"
#include "platform/proc.h"
#include "terminal/channel_peer.h"
#include "terminal/test_support.h"

namespace pelorin::terminal {
namespace {

using pelorin::testing::TestWebSocketServer;
using testing::ChannelPeer;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;
using json::Json;

constexpr auto kLimit = std::chrono::seconds(30);

// Finds the process with the command line and waits until it stops getting
// anywhere with its writes (unchanged for 20 looks, 10 ms apart); returns
// the bytes it wrote, -2 when it did not stall, -1 when it was not found.
long stalledWriter(const std::string& commandLine, pid_t& pid) {
  auto written = [](pid_t p) -> long {
    std::string io = testing::readFile("/proc/" + std::to_string(p) + "/io");
    size_t at = io.find("wchar: ");
    return at == std::string::npos ? -1 : std::stol(io.substr(at + 7));
  };
  pid = 0;
  if (!eventually([&] {
        for (const auto& p : platform::ListProcesses()) {
          if (platform::ProcessCommandLine(p.pid).value_or("") == commandLine) pid = p.pid;
        }
        return pid != 0;
      })) {
    return -1;
  }
  long last = -2;
  int still = 0;
  bool stalled = eventually([&] {
    long w = written(pid);
    still = (w == last) ? still + 1 : 0;
    last = w;
    return still >= 20;
  });
  EXPECT_TRUE(stalled) << commandLine << " still writing at " << last;
  return stalled ? last : -2;
}

class TerminalClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = NewTerminalClient(server.HTTPURL() + "/", "pa_secret", "agent-1", dir.path().string());
    client->Start();
    peer = connect();
    ASSERT_TRUE(peer);
  }
  void TearDown() override { client.reset(); }

  // Accepts the client's next connection and checks its greeting.
  std::unique_ptr<ChannelPeer> connect() {
    auto conn = server.Accept(kLimit);
    if (!conn) return nullptr;
    auto p = std::make_unique<ChannelPeer>(conn);
    EXPECT_EQ(p->next(), (Json{{"type", "hello"}, {"agent_id", "agent-1"}}));
    return p;
  }

  // Opens a session and waits for its "ready".
  void openSession(const std::string& id, Json extra = Json::object()) {
    Json m = {{"type", "open"}, {"session_id", id}};
    m.update(extra);
    peer->send(m);
    ASSERT_EQ(peer->nextOf("ready"), (Json{{"type", "ready"}, {"session_id", id}}));
  }

  TempDir dir;
  ScopedEnv shell{"SHELL", "/bin/sh"};
  TestWebSocketServer server;
  std::unique_ptr<TerminalClient> client;
  std::unique_ptr<ChannelPeer> peer;
};

TEST_F(TerminalClientTest, HandshakeNamesTheAgentAndCarriesTheToken) {
  EXPECT_EQ(peer->conn().target, "/ws/runner/terminal?agent_id=agent-1");
  EXPECT_EQ(peer->conn().headers["authorization"], "Bearer pa_secret");
}

TEST(TerminalClientURL, PathPrefixStaysInFrontOfTheEndpoint) {
  TestWebSocketServer server;
  auto client = NewTerminalClient(server.HTTPURL() + "/cp/v1//", "t", "a b/c", "");
  client->Start();
  auto conn = server.Accept(kLimit);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->target, "/cp/v1/ws/runner/terminal?agent_id=a+b%2Fc");
}

TEST_F(TerminalClientTest, OpenTypeAndReadTheOutput) {
  openSession("s1");
  peer->input("s1", "echo \"$((6*7))\"-done\n");
  std::string out = peer->outputUntil("s1", "42-done");
  EXPECT_NE(out.find("42-done"), std::string::npos) << out;
  EXPECT_LE(peer->largestFrame(), kOutputChunkBytes);
}

// Input is written by the connection's I/O thread when nothing is ahead of
// it, else by the read loop: either way it reaches the shell in the order
// sent. Here input sent right behind the "open", while the read loop is
// still starting the shell, and a line typed one key per frame.
TEST_F(TerminalClientTest, InputRightBehindTheOpenAndKeyByKeyArrivesWholeAndInOrder) {
  peer->send({{"type", "open"}, {"session_id", "k"}});
  peer->input("k", "echo fi");
  peer->input("k", "rst-");
  peer->input("k", "line\n");
  ASSERT_EQ(peer->nextOf("ready"), (Json{{"type", "ready"}, {"session_id", "k"}}));
  peer->outputUntil("k", "first-line\r\n");

  std::string line = "echo ";
  for (int i = 0; i < 100; i++) line += static_cast<char>('a' + i % 26);
  line += "-typed";
  for (char c : line) peer->input("k", std::string(1, c));
  peer->input("k", "\n");
  std::string want = line.substr(5) + "\r\n";
  std::string out = peer->outputUntil("k", want);
  EXPECT_NE(out.find(want), std::string::npos) << out;
}

TEST_F(TerminalClientTest, OpenRepliesOncePerIdAndIgnoresMissingIds) {
  openSession("dup");
  peer->send({{"type", "open"}, {"session_id", "dup"}});
  EXPECT_EQ(peer->nextOf("error"),
            (Json{{"type", "error"}, {"session_id", "dup"}, {"message", "终端会话已存在"}}));
  // The first session is untouched.
  peer->input("dup", "echo still''here\n");
  peer->outputUntil("dup", "stillhere");
  EXPECT_NE(peer->output("dup").find("stillhere"), std::string::npos);

  // No session id (or a null one): no reply at all. The pong that follows
  // is the very next message.
  peer->send({{"type", "open"}});
  peer->send({{"type", "open"}, {"session_id", nullptr}});
  peer->send({{"type", "ping"}});
  EXPECT_EQ(peer->next(), (Json{{"type", "pong"}}));
}

TEST_F(TerminalClientTest, NumericSessionIdOpensAndClosesTheSessionNamedByItsText) {
  peer->send({{"type", "open"}, {"session_id", 5}});
  ASSERT_EQ(peer->nextOf("ready"), (Json{{"type", "ready"}, {"session_id", "5"}}));
  peer->send({{"type", "open"}, {"session_id", "5"}});
  EXPECT_EQ(peer->nextOf("error"),
            (Json{{"type", "error"}, {"session_id", "5"}, {"message", "终端会话已存在"}}));
  peer->send({{"type", "close"}, {"session_id", 5}});
  Json exit = peer->nextOf("exit");
  EXPECT_EQ(exit["session_id"], "5");
}

TEST_F(TerminalClientTest, ResizeReadsIntegersLeniently) {
  openSession("rs", {{"cols", "0"}, {"rows", 1000}});
  struct Case {
    Json cols, rows;
    const char* want;  // "rows cols" as stty prints it
  } cases[] = {
      {Json(), Json(), "500 120"},  // the open's size: 0 columns, 1000 rows
      {"91", " 41 ", "41 91"},      // strings holding integers, trimmed
      {77.9, -3.5, "32 77"},        // numbers truncated; -3 is below 1
      {"wide", Json::array(), "32 120"},  // not integers: the defaults
      {1e12, "99999999999999999999", "32 500"},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (n > 0) {
      Json m = {{"type", "resize"}, {"session_id", "rs"}};
      if (!c.cols.is_null()) m["cols"] = c.cols;
      if (!c.rows.is_null()) m["rows"] = c.rows;
      peer->send(m);
    }
    std::string marker = "sz" + std::to_string(n++) + ":";
    peer->input("rs", "echo '" + marker + "'\"$(stty size)\"\n");
    // The echo of the typed line has a quote after the marker; the answer not.
    std::string out = peer->outputUntil("rs", marker + c.want);
    EXPECT_NE(out.find(marker + c.want), std::string::npos) << c.cols << " " << c.rows;
  }
}

TEST_F(TerminalClientTest, ExitByTheUserReportsCodeZeroAndEndsTheSession) {
  openSession("ex");
  peer->input("ex", "exit\n");
  EXPECT_EQ(peer->nextOf("exit"), (Json{{"type", "exit"}, {"session_id", "ex"}, {"code", 0}}));
  // The id is free again.
  openSession("ex");
}

TEST_F(TerminalClientTest, CloseByTheServerKillsTheTreeAndReportsTheForcedCode) {
  openSession("k");
  peer->input("k", "sleep 1000 & echo bg''pid=$!.\n");
  pid_t bg = peer->numberAfter("k", "bgpid=");
  ASSERT_GT(bg, 0) << peer->output("k");
  ASSERT_TRUE(platform::ProcessAlive(bg));
  peer->send({{"type", "close"}, {"session_id", "k"}});
  EXPECT_EQ(peer->nextOf("exit"),
            (Json{{"type", "exit"}, {"session_id", "k"}, {"code", 128 + SIGKILL}}));
  EXPECT_TRUE(eventually([&] { return !platform::ProcessAlive(bg); }));  // killed: dying takes a moment
  // Input and resizes for the ended session are ignored without a reply.
  peer->input("k", "echo nobody\n");
  peer->send({{"type", "resize"}, {"session_id", "k"}, {"cols", 10}, {"rows", 10}});
  peer->send({{"type", "close"}, {"session_id", "k"}});
  peer->send({{"type", "ping"}});
  EXPECT_EQ(peer->next(), (Json{{"type", "pong"}}));
}

TEST_F(TerminalClientTest, MalformedMessagesAndUnknownTypesAreIgnored) {
  openSession("m");
  using namespace std::string_literals;
  const std::string binaries[] = {
      "x"s, "\x00\x00"s, "\x00\x00zz"s, "\x00\x09" "m"s, "\x00\x01" "q" "echo bad\n"s};
  for (const auto& b : binaries) peer->conn().SendBinary(b);
  const char* texts[] = {"not json", "[1,2]", "\"open\"", "{\"type\":5}", "{\"type\":\"bogus\"}",
                         "{\"type\":\"resize\",\"session_id\":\"nope\",\"cols\":3}",
                         "{\"type\":\"open\",\"session_id\":", "{}"};
  for (const char* t : texts) peer->sendRaw(t);
  peer->send({{"type", "ping"}});
  EXPECT_EQ(peer->next(), (Json{{"type", "pong"}}));
  // The session still works: the input frames before this one did nothing.
  peer->input("m", "echo o''k\n");
  peer->outputUntil("m", "ok");
  EXPECT_NE(peer->output("m").find("ok"), std::string::npos);
}

TEST_F(TerminalClientTest, DroppedConnectionKillsEveryShellAndTheNextOneSaysHelloAgain) {
  openSession("a");
  openSession("b");
  peer->input("a", "echo a''pid=$$.\n");
  peer->input("b", "echo b''pid=$$.\n");
  pid_t a = peer->numberAfter("a", "apid=");
  pid_t b = peer->numberAfter("b", "bpid=");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  peer->conn().Drop();
  peer = connect();  // checks the new greeting
  ASSERT_TRUE(peer);
  EXPECT_TRUE(eventually([&] { return !platform::ProcessAlive(a) && !platform::ProcessAlive(b); }));
  // The old ids are free on the new connection.
  openSession("a");
}

TEST_F(TerminalClientTest, MessageOver8MiBEndsTheConnectionAndItsShells) {
  openSession("big");
  peer->input("big", "echo big''pid=$$.\n");
  pid_t shellPid = peer->numberAfter("big", "bigpid=");
  ASSERT_GT(shellPid, 0);
  peer->input("big", std::string(8u << 20, 'x'));  // 8 MiB of payload plus the header
  peer = connect();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(eventually([&] { return !platform::ProcessAlive(shellPid); }));
}

// A shell that does not read (sleep infinity) gets 1.5 MiB pasted in 64 KiB
// pieces: once its queue is full the rest is refused with one error, and the
// ping, the other session's input and the close of the stuck session are all
// answered while the sleep still runs.
TEST_F(TerminalClientTest, InputFloodIntoAShellThatDoesNotReadFreezesNothingElse) {
  openSession("stuck");
  openSession("other");
  peer->input("stuck", "echo st''uck=$$.; sleep infinity\n");
  pid_t shellPid = peer->numberAfter("stuck", "stuck=");
  ASSERT_GT(shellPid, 0);
  pid_t sleeper = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : platform::ListProcesses()) {
      if (p.ppid == shellPid && platform::ProcessCommandLine(p.pid).value_or("") == "sleep infinity") {
        sleeper = p.pid;
      }
    }
    return sleeper != 0;
  }));
  std::string line(99, 'p');
  line.push_back('\n');
  std::string piece;
  while (piece.size() < (64u << 10)) piece += line;
  size_t pasted = 0;
  for (; pasted < (3u << 19); pasted += piece.size()) peer->input("stuck", piece);

  peer->send({{"type", "ping"}});
  EXPECT_EQ(peer->nextOf("pong"), (Json{{"type", "pong"}}));
  EXPECT_EQ(peer->nextOf("error"),
            (Json{{"type", "error"}, {"session_id", "stuck"}, {"message", kInputRefusedMessage}}));
  peer->input("other", "echo ot''her=ok\n");
  EXPECT_NE(peer->outputUntil("other", "other=ok").find("other=ok"), std::string::npos);
  EXPECT_TRUE(platform::ProcessAlive(sleeper));  // all of that while the flood is stuck
  peer->send({{"type", "close"}, {"session_id", "stuck"}});
  EXPECT_EQ(peer->nextOf("exit"),
            (Json{{"type", "exit"}, {"session_id", "stuck"}, {"code", 128 + SIGKILL}}));
  EXPECT_TRUE(eventually([&] { return !platform::ProcessAlive(sleeper); }));
  peer->send({{"type", "ping"}});
  EXPECT_EQ(peer->nextOf("pong"), (Json{{"type", "pong"}}));
  EXPECT_EQ(peer->nextOf("error", std::chrono::milliseconds(200)), nullptr);  // told once
}

// Every open beyond the cap gets the error and starts no shell; a session
// that has ended makes room again.
TEST_F(TerminalClientTest, OpensBeyondTheSessionCapAreRefusedUntilOneEnds) {
  for (size_t i = 0; i < kMaxSessions; ++i) openSession("s" + std::to_string(i));
  const Json refused = {
      {"type", "error"}, {"session_id", "extra"}, {"message", kTooManySessionsMessage}};
  for (int i = 0; i < 3; ++i) {
    peer->send({{"type", "open"}, {"session_id", "extra"}});
    EXPECT_EQ(peer->nextOf("error"), refused);
  }
  peer->input("extra", "echo nobody\n");  // no such session: ignored
  peer->send({{"type", "ping"}});
  EXPECT_EQ(peer->nextOf("pong"), (Json{{"type", "pong"}}));
  EXPECT_EQ(peer->nextOf("ready", std::chrono::milliseconds(200)), nullptr);
  peer->input("s0", "exit\n");
  EXPECT_EQ(peer->nextOf("exit"), (Json{{"type", "exit"}, {"session_id", "s0"}, {"code", 0}}));
  openSession("extra");
  peer->send({{"type", "close"}, {"session_id", "s1"}});
  EXPECT_EQ(peer->nextOf("exit")["session_id"], "s1");
  openSession("s1");
}

TEST_F(TerminalClientTest, OutputWaitsWhileTheControlPlaneDoesNotRead) {
  openSession("flood");
  constexpr long kTotal = 64l << 20;
  peer->input("flood", "stty -echo; echo RE''ADY\n");
  peer->outputUntil("flood", "READY");
  peer->conn().SetReading(false);
  peer->input("flood", "head -c " + std::to_string(kTotal) + " /dev/zero | tr '\\0' Z; echo DO''NE\n");
  pid_t tr = 0;
  long last = stalledWriter("tr \\0 Z", tr);
  // Held back: what got written fits the send queue, the socket and pty
  // buffers, far from the whole output.
  EXPECT_TRUE(platform::ProcessAlive(tr));
  EXPECT_GT(last, 0);
  EXPECT_LT(last, 32l << 20);
  peer->conn().SetReading(true);
  std::string out = peer->outputUntil("flood", "DONE", std::chrono::seconds(120));
  EXPECT_EQ(std::count(out.begin(), out.end(), 'Z'), kTotal);
}

// Output is read by the connection's I/O thread while the send queue has
// room and by the session's pump while it is full: across those hand-overs
// (the control plane stops reading, then reads again) every line arrives
// once and in order, and the exit comes after the last of them.
TEST_F(TerminalClientTest, OutputKeepsItsOrderWhileTheSendQueueFillsAndDrains) {
  openSession("seq");
  peer->input("seq", "stty -echo; echo RE''ADY\n");
  peer->outputUntil("seq", "READY");
  const std::string before = peer->output("seq");
  peer->conn().SetReading(false);
  constexpr int kLines = 1500000;  // about 11 MB, beyond the queue and socket buffers
  peer->input("seq", "seq 1 " + std::to_string(kLines) + "; exit 3\n");
  pid_t seq = 0;
  EXPECT_GT(stalledWriter("seq 1 " + std::to_string(kLines), seq), 0);
  peer->conn().SetReading(true);
  EXPECT_EQ(peer->nextOf("exit", std::chrono::seconds(120)),
            (Json{{"type", "exit"}, {"session_id", "seq"}, {"code", 3}}));

  std::string want;
  for (int i = 1; i <= kLines; i++) want += std::to_string(i) + "\r\n";
  std::string got = peer->output("seq").substr(before.size());
  size_t at = got.find("1\r\n2\r\n");
  ASSERT_NE(at, std::string::npos) << got.substr(0, 200);
  got = got.substr(at);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);  // not printed: 11 MB
}

TEST_F(TerminalClientTest, CloseEndsShellsAndTheConnection) {
  openSession("c");
  peer->input("c", "echo c''pid=$$.\n");
  pid_t c = peer->numberAfter("c", "cpid=");
  ASSERT_GT(c, 0);
  client->Close();
  EXPECT_TRUE(peer->conn().WaitEnded(kLimit));
  EXPECT_TRUE(eventually([&] { return !platform::ProcessAlive(c); }));
  client->Close();  // again: nothing happens
}

TEST(TerminalClientDial, FailuresAreLoggedAndRetriedUntilTheServerAccepts) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(line);
  });
  TestWebSocketServer server;
  server.SetMode(TestWebSocketServer::Mode::Reject401);
  auto client = NewTerminalClient(server.HTTPURL(), "t", "a", "");
  client->Start();
  ASSERT_TRUE(eventually([&] { return server.connections() >= 2; }));
  server.SetMode(TestWebSocketServer::Mode::Accept);
  auto conn = server.Accept(kLimit);
  ASSERT_TRUE(conn);
  client.reset();
  log::SetSink(nullptr);
  std::lock_guard<std::mutex> g(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("终端通道连接失败，准备重连"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("error="), std::string::npos) << lines[0];
}

TEST(TerminalClientDial, CloseDuringAStalledHandshakeEndsTheDial) {
  TestWebSocketServer server;
  server.SetMode(TestWebSocketServer::Mode::Stall);
  auto client = NewTerminalClient(server.HTTPURL(), "t", "a", "");
  client->Start();
  ASSERT_TRUE(eventually([&] { return server.connections() >= 1; }));
  client->Close();
  // Close waited for the connection task, which gave the dial up: the
  // destructor has nothing left to wait for, and no new dial follows.
  client.reset();
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace pelorin::terminal
