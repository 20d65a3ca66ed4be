#pragma once
// The session state and one turn: the events between a user message and its result.

#include <chrono>
#include <string>
#include <vector>

#include "config.h"

namespace quandrel_dev {

struct Session {
  Options opts;
  Loaded loaded;
  std::string version;
  std::string sessionId;
  std::string cwd;
  int turnsDone = 0;
  Json usage = Json{{"input_tokens", 0}, {"output_tokens", 0},
                    {"cache_creation_input_tokens", 0}, {"cache_read_input_tokens", 0}};
  std::vector<Json> notifications;  // received, not yet taken by a turn
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  Json initEvent() const;
  Json status(const Json& requestId) const;
  // Runs the turn of one user message to its result.
  void runTurn(const std::string& text, const std::string& skill);
};

// The text of a user message's content: a string, or the text blocks of a list.
std::string messageText(const Json& content);

}  // namespace quandrel_dev
