#pragma once
// A terminalOwner that records what a shell session sends, for tests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "terminal/terminal_process.h"

namespace pelorin::terminal::testing {

class RecordingOwner : public terminalOwner {
 public:
  explicit RecordingOwner(std::string workdir = "") : workdir_(std::move(workdir)) {}

  void sendJSON(const json::Json& message) override {
    std::lock_guard<std::mutex> g(mu_);
    messages_.push_back(message);
    cv_.notify_all();
  }
  void sendBytes(std::string_view sessionID, std::string_view bytes) override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !held_; });
    output_[std::string(sessionID)].append(bytes);
    ++chunks_;
    maxChunk_ = std::max(maxChunk_, bytes.size());
    cv_.notify_all();
  }
  void remove(const std::string& sessionID, const terminalProcess* process) override {
    std::lock_guard<std::mutex> g(mu_);
    removed_.emplace_back(sessionID, process);
  }
  std::string workdir() const override { return workdir_; }

  // Waits (at most `limit`, so that a fault fails instead of hanging) until
  // the session's output satisfies `pred`; returns the output.
  std::string waitOutput(const std::string& id, const std::function<bool(const std::string&)>& pred,
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, limit, [&] { return pred(output_[id]); });
    return output_[id];
  }
  std::string waitFor(const std::string& id, const std::string& needle) {
    return waitOutput(id, [&](const std::string& s) { return s.find(needle) != std::string::npos; });
  }
  std::string output(const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    return output_[id];
  }
  std::vector<json::Json> messages() {
    std::lock_guard<std::mutex> g(mu_);
    return messages_;
  }
  std::vector<std::pair<std::string, const terminalProcess*>> removed() {
    std::lock_guard<std::mutex> g(mu_);
    return removed_;
  }
  size_t maxChunk() {
    std::lock_guard<std::mutex> g(mu_);
    return maxChunk_;
  }
  // While held, sendBytes blocks: a control plane that does not read.
  void hold(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    held_ = on;
    cv_.notify_all();
  }
  size_t chunks() {
    std::lock_guard<std::mutex> g(mu_);
    return chunks_;
  }

 private:
  const std::string workdir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> output_;
  std::vector<json::Json> messages_;
  std::vector<std::pair<std::string, const terminalProcess*>> removed_;
  size_t maxChunk_ = 0;
  size_t chunks_ = 0;
  bool held_ = false;
};

}  // namespace pelorin::terminal::testing
