#pragma once
// The outcome of one turn that reached its "result" or "error" event.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelorin::session {

struct TurnResult {
  std::string Text;       // final answer; for an error event, the error message
  std::string SessionID;  // agent CLI session id after the turn
  bool IsError = false;
  std::optional<std::string> Error;  // set when IsError
  bool Cancelled = false;            // result subtype "cancelled"
  bool TimedOut = false;             // never set here: an idle time-out is an error instead
  std::optional<double> DurationMS;
  json::Json Usage = json::Json::object();
  std::vector<json::Json> Compactions;  // shaped compaction records
  // Of the turn's events, only what the readers of a result use: the
  // compaction events without their summary fragments, in order, then the
  // final event. The others are handed to the event callback and freed.
  std::vector<json::Json> Events;
  json::Json Raw;                       // the final event itself
};

}  // namespace pelorin::session
