#pragma once
// Helpers for session tests: the development agent CLI as a real child
// process in a temporary working directory, and a capture of log records.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "session/session.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace pelorin::session::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string peerScript() {
  return std::string(PELORIN_SOURCE_DIR) + "/tests/peers/quandrel/quandrel.py";
}
inline std::string fixture(const std::string& name) {
  return std::string(PELORIN_SOURCE_DIR) + "/tests/unit/session/fixtures/" + name;
}

// An init event with every required capability, for the script fixtures.
inline const char* kFixtureInit =
    R"({"type":"system","subtype":"init","session_id":"","tools":["a","b","c"],"capabilities":)"
    R"({"notification_channel":"stream-json-notification-v1","status_channel":"stream-json-status-v1",)"
    R"("skill_load_channel":"stream-json-skill-load-v1"}})";

// Collects every log record written while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetLevel(log::Level::Debug);
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::SetSink(nullptr);
    log::SetLevel(log::Level::Info);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Records with the message that also contain every one of `parts`.
  std::vector<std::string> with(std::string_view msg, std::vector<std::string> parts = {}) const {
    std::vector<std::string> out;
    std::string quoted = "msg=" + json::Quote(msg, false) + " ";
    std::string bare = "msg=" + std::string(msg) + " ";
    for (auto l : lines()) {
      l += ' ';
      if (l.find(quoted) == std::string::npos && l.find(bare) == std::string::npos) continue;
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  size_t count(std::string_view msg, std::vector<std::string> parts = {}) const {
    return with(msg, std::move(parts)).size();
  }
  // The count once at least one such record is there, or after 10 s. For
  // records written by a session's own tasks, such as the exit watcher.
  size_t waitFor(std::string_view msg, std::vector<std::string> parts = {}) const {
    for (int i = 0; i < 1000 && count(msg, parts) == 0; ++i) std::this_thread::sleep_for(10ms);
    return count(msg, parts);
  }
  std::string dump() const {
    std::string s;
    for (const auto& l : lines()) s += l + "\n";
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A temporary working directory and configuration for the development CLI.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "config");
    std::ofstream(root_ / "work" / "hello.txt") << "hi\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Settings that launch the development CLI with `scenario` for the whole process.
  SessionConfig config(const std::string& scenario = "") {
    SessionConfig c;
    c.Workdir = (root_ / "work").string();
    c.Command = {"/usr/bin/python3", peerScript()};
    c.StartupTimeout = 30s;
    c.Env = {{"QUANDREL_CONFIG_DIR", (root_ / "config").string()},
             {"QUANDREL_DEV_LOG", devLogPath()},
             {"QUANDREL_DEV_SCENARIO", scenario}};
    return c;
  }
  std::string devLogPath() const { return (root_ / "dev.log").string(); }

  // The records the development CLI wrote about itself, of one kind.
  std::vector<json::Json> devLog(const std::string& kind) const {
    std::vector<json::Json> out;
    std::ifstream in(devLogPath());
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("kind", "") == kind) out.push_back(j);
    }
    return out;
  }
  // The lines the CLI received on its standard input.
  std::vector<std::string> stdinLines() const {
    std::vector<std::string> out;
    for (const auto& r : devLog("stdin")) out.push_back(r.value("line", ""));
    return out;
  }

  pelorin::testing::TempDir tmp_;
  fs::path root_;
};

}  // namespace pelorin::session::testing
