// The terminal bridge against the development control plane: a separate
// program written from the protocol alone, driven through its control API.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "base/codec.h"
#include "control/dev_peer.h"
#include "platform/proc.h"
#include "terminal/terminal_client.h"
#include "terminal/test_support.h"

namespace pelorin::terminal {
namespace {

using json::Json;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kToken = "pa_terminalbridgetest0123456789abcd";
constexpr const char* kAgent = "agt-terminal";

class TerminalDevPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = std::make_unique<pelorin::testing::DevPeer>(
        "server.py", std::vector<std::string>{"--agent-token", kToken, "--agent-id", kAgent});
    client = NewTerminalClient(peer->url(), kToken, kAgent, dir.path().string());
    client->Start();
    waitConnected(0);
  }
  void TearDown() override {
    client.reset();
    if (peer) EXPECT_EQ(peer->Get("/violations"), Json::array());
  }

  Json status() { return peer->Get(std::string("/ws/terminal?agent=") + kAgent); }
  // Waits for a connection numbered above `after` that has said hello.
  Json waitConnected(int after) {
    Json cur;
    bool ok = testing::eventually([&] {
      cur = status()["current"];
      return cur.is_object() && cur["n"].get<int>() > after && !cur["hello"].is_null();
    });
    EXPECT_TRUE(ok) << status().dump();
    return cur;
  }
  long lastSeq() { return status()["frames"].get<long>(); }

  Json output(const std::string& sid, long since = 0) {
    return peer->Get("/terminal/output?agent=" + std::string(kAgent) + "&session_id=" + sid +
                     "&since=" + std::to_string(since));
  }
  Json post(const std::string& action, Json body) {
    body["agent"] = kAgent;
    return peer->Post("/terminal/" + action, body);
  }
  // The first runner event of the types for the session after `since`.
  Json waitEvent(const std::string& sid, std::initializer_list<const char*> types, long since) {
    Json found;
    testing::eventually([&] {
      Json out = output(sid, since);
      for (const auto& e : out["events"]) {
        for (const char* t : types) {
          if (e["type"] == t) {
            found = e;
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }
  Json open(const std::string& sid, Json extra = Json::object()) {
    long since = lastSeq();
    Json body = {{"session_id", sid}};
    body.update(extra);
    post("open", body);
    return waitEvent(sid, {"ready", "error"}, since);
  }
  void type(const std::string& sid, const std::string& text) {
    post("input", {{"session_id", sid}, {"data", text}});
  }
  // The number the shell printed after `tag` and before "." (the typed
  // command is echoed with quotes in between, so only the answer matches).
  long waitNumber(const std::string& sid, const std::string& tag) {
    long n = -1;
    testing::eventually([&] {
      std::string text = output(sid)["text"].get<std::string>();
      for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
        size_t i = at + tag.size(), j = i;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        if (j > i && j < text.size() && text[j] == '.') {
          n = std::stol(text.substr(i, j - i));
          return true;
        }
      }
      return false;
    });
    return n;
  }
  std::string waitOutput(const std::string& sid, const std::string& needle) {
    std::string text;
    testing::eventually([&] {
      text = output(sid)["text"].get<std::string>();
      return text.find(needle) != std::string::npos;
    });
    return text;
  }

  TempDir dir;
  ScopedEnv shell{"SHELL", "/bin/sh"};
  std::unique_ptr<pelorin::testing::DevPeer> peer;
  std::unique_ptr<TerminalClient> client;
};

TEST_F(TerminalDevPlaneTest, OpenTypeResizeAndExit) {
  EXPECT_EQ(open("s1", {{"cols", 100}, {"rows", 30}}), (Json{{"type", "ready"}, {"session_id", "s1"}}));
  EXPECT_EQ(open("s1"),
            (Json{{"type", "error"}, {"session_id", "s1"}, {"message", "终端会话已存在"}}));
  type("s1", "echo \"sum=$((40+2))\" \"wd=$(pwd)\" \"size=$(stty size)\"\r");
  std::string out = waitOutput("s1", "sum=42");
  EXPECT_NE(out.find("wd=" + dir.path().string()), std::string::npos) << out;
  EXPECT_NE(out.find("size=30 100"), std::string::npos) << out;

  post("resize", {{"session_id", "s1"}, {"cols", "132"}, {"rows", 43}});
  type("s1", "echo \"now=$(stty size)\"\r");
  out = waitOutput("s1", "now=43 132");
  EXPECT_NE(out.find("now=43 132"), std::string::npos) << out;

  long since = lastSeq();
  type("s1", "exit\r");
  EXPECT_EQ(waitEvent("s1", {"exit"}, since), (Json{{"type", "exit"}, {"session_id", "s1"}, {"code", 0}}));
}

TEST_F(TerminalDevPlaneTest, CloseByTheServerKillsTheTree) {
  ASSERT_EQ(open("k")["type"], "ready");
  type("k", "sleep 1000 & echo \"bg\"=$!.\r");
  pid_t bg = waitNumber("k", "bg=");
  ASSERT_GT(bg, 0) << output("k").dump();
  ASSERT_TRUE(platform::ProcessAlive(bg));
  long since = lastSeq();
  post("close", {{"session_id", "k"}});
  EXPECT_EQ(waitEvent("k", {"exit"}, since),
            (Json{{"type", "exit"}, {"session_id", "k"}, {"code", 128 + SIGKILL}}));
  EXPECT_TRUE(testing::eventually([&] { return !platform::ProcessAlive(bg); }));  // dying takes a moment
}

TEST_F(TerminalDevPlaneTest, ShellEnvironmentHoldsNoSecrets) {
  ScopedEnv a("PELORIN_AGENT_TOKEN", kToken);
  ScopedEnv b("QUANDREL_BIN", "/opt/quandrel");
  ScopedEnv c("github_token", "ghp_x");
  ScopedEnv d("MY_API_KEY_FILE", "/k");
  ASSERT_EQ(open("env")["type"], "ready");
  type("env", "env | sort > env.txt; echo DO''NE\r");
  waitOutput("env", "DONE");
  std::string env = testing::readFile(dir.path() / "env.txt");
  for (const char* gone : {"PELORIN_AGENT_TOKEN=", "QUANDREL_BIN=", "github_token=", "MY_API_KEY_FILE="}) {
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  }
  EXPECT_EQ(env.find(kToken), std::string::npos);
  EXPECT_NE(env.find("\nPATH="), std::string::npos) << env;
  EXPECT_NE(env.find("\nHOME="), std::string::npos) << env;
}

TEST_F(TerminalDevPlaneTest, DroppedConnectionEndsShellsAndTheRunnerGreetsAgain) {
  ASSERT_EQ(open("d")["type"], "ready");
  type("d", "echo \"pid\"=$$.\r");
  pid_t shellPid = waitNumber("d", "pid=");
  ASSERT_GT(shellPid, 0) << output("d").dump();
  int n = status()["current"]["n"].get<int>();
  peer->Post("/ws/terminal/drop", {{"abort", true}, {"agent", kAgent}});
  Json next = waitConnected(n);
  EXPECT_EQ(next["hello"], (Json{{"type", "hello"}, {"agent_id", kAgent}}));
  EXPECT_TRUE(testing::eventually([&] { return !platform::ProcessAlive(shellPid); }));
  EXPECT_EQ(open("d")["type"], "ready");
}

TEST_F(TerminalDevPlaneTest, MalformedFramesAndUnknownTypesAreIgnored) {
  ASSERT_EQ(open("m")["type"], "ready");
  long since = lastSeq();
  auto sendRaw = [&](const std::string& bytes) {
    peer->Post("/ws/terminal/send", {{"raw_base64", Base64Encode(bytes)}, {"agent", kAgent}});
  };
  using namespace std::string_literals;
  sendRaw("\x00"s);
  sendRaw("\x00\x00"s "echo x\r");
  sendRaw("\x00\x30" "m"s);
  peer->Post("/ws/terminal/send", {{"binary", {{"id", "ghost"}, {"payload", "echo x\r"}}}, {"agent", kAgent}});
  for (const char* t : {"not json", "[]", "{\"type\":17}", "{\"type\":\"teleport\",\"session_id\":\"m\"}"}) {
    peer->Post("/ws/terminal/send", {{"text", t}, {"agent", kAgent}});
  }
  post("ping", Json::object());
  // The pong is the only text message the runner sent after those (output
  // frames are the shell's prompt), and no ignored input reached the shell.
  Json texts;
  testing::eventually([&] {
    texts = Json::array();
    Json frames = peer->Get("/ws/terminal/frames?dir=in&since=" + std::to_string(since) + "&agent=" + kAgent);
    for (const auto& f : frames) {
      if (f["kind"] == "text") texts.push_back(f["json"]);
    }
    return !texts.empty();
  });
  EXPECT_EQ(texts, (Json::array({{{"type", "pong"}}})));
  type("m", "echo al''ive\r");
  std::string out = waitOutput("m", "alive");
  EXPECT_NE(out.find("alive"), std::string::npos);
  EXPECT_EQ(out.find("echo x"), std::string::npos) << out;
}

}  // namespace
}  // namespace pelorin::terminal
