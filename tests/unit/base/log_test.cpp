#include "base/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace pelorin::log {
namespace {

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
    });
    SetLevel(Level::Info);
  }
  void TearDown() override {
    SetSink(nullptr);
    SetLevel(Level::Info);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The part after the timestamp.
std::string Body(const std::string& line) { return line.substr(line.find(" level=") + 1); }

TEST_F(LogCapture, QuotesValuesOnlyWhenNeeded) {
  Info("Runner 启动", {{"workdir", "/tmp/w"}, {"empty", ""}, {"spaced", "a b"},
                        {"eq", "k=v"}, {"quote", "say \"hi\""}, {"nl", "a\nb"},
                        {"pid", 42}, {"ok", true}, {"cn", "中文"}});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Body(lines[0]),
            "level=INFO msg=\"Runner 启动\" workdir=/tmp/w empty=\"\" spaced=\"a b\" eq=\"k=v\" "
            "quote=\"say \\\"hi\\\"\" nl=\"a\\nb\" pid=42 ok=true cn=中文\n");
  EXPECT_TRUE(lines[0].starts_with("time=20"));
}

TEST_F(LogCapture, ThresholdFiltersLowerLevels) {
  SetLevel(ParseLevel("  warning "));
  Info("dropped");
  Warn("kept", {{"error", pelorin::Error("boom")}});
  Debug("dropped too");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Body(lines[0]), "level=WARN msg=kept error=boom\n");
}

// The JSON form: the text form's fields, keys in a fixed order (time, level,
// msg, then the attributes as given), every value a JSON string.
TEST_F(LogCapture, JsonRecordsCarryTheSameFieldsInAFixedOrder) {
  SetFormat(Format::Json);
  Info("Runner 启动", {{"workdir", "/tmp/w"}, {"quote", "say \"hi\"\n<&>"}, {"pid", 42},
                        {"bad", std::string("a\xff", 2)}, {"ctl", std::string("\x01\x7f", 2)}, {"aaa", "last"}});
  Warn("kept", {{"error", pelorin::Error("boom")}});
  SetFormat(Format::Text);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(lines[0].starts_with("{\"time\":\"20")) << lines[0];
  const std::string body = lines[0].substr(lines[0].find(",\"level\""));
  EXPECT_EQ(body,
            ",\"level\":\"INFO\",\"msg\":\"Runner 启动\",\"workdir\":\"/tmp/w\","
            "\"quote\":\"say \\\"hi\\\"\\n<&>\",\"pid\":\"42\",\"bad\":\"a\\ufffd\","
            "\"ctl\":\"\\u0001\x7f\",\"aaa\":\"last\"}\n");
  EXPECT_TRUE(lines[1].ends_with(",\"level\":\"WARN\",\"msg\":\"kept\",\"error\":\"boom\"}\n")) << lines[1];
  // The time is the text form's: same layout, so the same length.
  const std::string time = lines[0].substr(9, lines[0].find('"', 9) - 9);
  const std::string text = FormatRecord(Level::Info, "m", {});
  EXPECT_EQ(text.substr(5, text.find(' ') - 5).size(), time.size()) << time << " / " << text;
}

TEST(LogLevel, ParsesTheConfiguredWord) {
  struct Case {
    const char* in;
    Level out;
  } cases[] = {{"debug", Level::Debug}, {" WARN", Level::Warn}, {"Warning", Level::Warn},
               {"error\t", Level::Error}, {"INFO", Level::Info}, {"trace", Level::Info},
               {"", Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in), c.out) << c.in;
}

TEST_F(LogCapture, RecordsFromManyThreadsStayWhole) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& t : ts) t.join();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) {
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
    EXPECT_NE(l.find("msg=tick thread="), std::string::npos);
  }
}

}  // namespace
}  // namespace pelorin::log
