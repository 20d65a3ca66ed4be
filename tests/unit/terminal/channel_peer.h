#pragma once
// The control plane's side of one terminal connection in tests: sends the
// channel's messages and sorts what the runner sends into JSON messages and
// per-session output.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>

#include "base/json.h"
#include "support/websocket_test_server.h"
#include "terminal/terminalproto.h"

namespace pelorin::terminal::testing {

class ChannelPeer {
 public:
  explicit ChannelPeer(std::shared_ptr<pelorin::testing::TestWebSocketConn> conn)
      : conn_(std::move(conn)) {}

  pelorin::testing::TestWebSocketConn& conn() { return *conn_; }

  void send(const json::Json& m) { conn_->SendText(m.dump()); }
  void sendRaw(std::string text) { conn_->SendText(std::move(text)); }
  void input(const std::string& id, const std::string& bytes) {
    conn_->SendBinary(*terminalproto::Encode(id, bytes));
  }

  // The next JSON message; output frames met on the way are collected.
  // A null value when nothing came in time.
  json::Json next(Duration limit = std::chrono::seconds(30)) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto m = conn_->Next(std::chrono::duration_cast<Duration>(end - Clock::now()));
      if (!m) break;
      if (m->binary) {
        collect(m->data);
        continue;
      }
      auto v = json::Parse(m->data);
      EXPECT_TRUE(v) << m->data;
      if (v) return *v;
    }
    return nullptr;
  }
  // The next JSON message of the given type; others met on the way are
  // kept for nextOf later.
  json::Json nextOf(const std::string& type, Duration limit = std::chrono::seconds(30)) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if ((*it)["type"] == type) {
        json::Json m = *it;
        held_.erase(it);
        return m;
      }
    }
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      json::Json m = next(std::chrono::duration_cast<Duration>(end - Clock::now()));
      if (m.is_null()) break;
      if (m["type"] == type) return m;
      held_.push_back(m);
    }
    return nullptr;
  }
  // Reads until the session's output contains `needle`; returns the output.
  std::string outputUntil(const std::string& id, const std::string& needle,
                          Duration limit = std::chrono::seconds(30)) {
    auto end = Clock::now() + limit;
    size_t from = 0;  // only new output can hold a new match
    auto found = [&] {
      const std::string& out = output_[id];
      if (out.find(needle, from) != std::string::npos) return true;
      from = out.size() > needle.size() ? out.size() - needle.size() : 0;
      return false;
    };
    while (!found() && Clock::now() < end) {
      auto m = conn_->Next(std::chrono::duration_cast<Duration>(end - Clock::now()));
      if (!m) break;
      if (m->binary) {
        collect(m->data);
      } else if (auto v = json::Parse(m->data)) {
        held_.push_back(*v);
      }
    }
    return output_[id];
  }
  // Reads until the output holds `tag` followed by digits and a "."; returns
  // the number (a typed "tag" is echoed with quotes in it, so only the
  // shell's answer matches), or -1 when it did not come.
  long numberAfter(const std::string& id, const std::string& tag,
                   Duration limit = std::chrono::seconds(30)) {
    auto end = Clock::now() + limit;
    for (;;) {
      const std::string& out = output_[id];
      for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
        size_t i = at + tag.size(), j = i;
        while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j]))) ++j;
        if (j > i && j < out.size() && out[j] == '.') return std::stol(out.substr(i, j - i));
      }
      if (Clock::now() >= end) return -1;
      auto m = conn_->Next(std::chrono::duration_cast<Duration>(end - Clock::now()));
      if (!m) return -1;
      if (m->binary) {
        collect(m->data);
      } else if (auto v = json::Parse(m->data)) {
        held_.push_back(*v);
      }
    }
  }
  std::string& output(const std::string& id) { return output_[id]; }
  size_t frames() const { return frames_; }
  size_t largestFrame() const { return largest_; }

 private:
  void collect(const std::string& data) {
    auto f = terminalproto::Decode(data);
    EXPECT_TRUE(f) << "undecodable frame of " << data.size() << " bytes";
    if (!f) return;
    output_[std::string(f->sessionID)].append(f->payload);
    ++frames_;
    largest_ = std::max(largest_, f->payload.size());
  }

  std::shared_ptr<pelorin::testing::TestWebSocketConn> conn_;
  std::map<std::string, std::string> output_;
  std::vector<json::Json> held_;
  size_t frames_ = 0;
  size_t largest_ = 0;
};

}  // namespace pelorin::terminal::testing
