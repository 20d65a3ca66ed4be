#pragma once
// The runner's state file: identity, tokens, session id, applied
// configuration version and the record of applied remote commands. Save
// replaces the file atomically. StateStore has no lock of its own: callers
// pass a State that no other task changes while Save runs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "state/file_lock.h"

namespace pelorin::state {

struct AppliedCommand {
  std::string Kind;
  json::Json Result = json::Json::object();
  int64_t AppliedAt = 0;  // seconds since the Unix epoch
  bool operator==(const AppliedCommand&) const = default;
};

struct State {
  std::string AgentID;
  std::string AgentToken;
  std::string RunnerToken;
  std::optional<std::string> SessionID;
  std::string ConfigVersion;
  std::string APIURL;
  std::string Workdir;
  json::Json Extra = json::Json::object();
  std::map<std::string, AppliedCommand> AppliedCommands;
  bool operator==(const State&) const = default;
};

// The runner's id at the control plane. Only the registration's answer names
// it, so a runner that starts with a stored runner token knows it only from
// here: it is kept in `extra`, the format's free-form extension object, under
// "runner_id", so files without it load as before (the id is then unknown)
// and runners that do not know the key keep it untouched.
inline constexpr char kExtraRunnerID[] = "runner_id";
// The stored runner id; empty when there is none (or it is not a text).
std::string StoredRunnerID(const State& s);
// Stores the runner id; an empty id removes it.
void SetStoredRunnerID(State& s, const std::string& id);

// The file's exact text: two-space indentation, fixed key order, no newline.
std::string EncodeState(const State& s);
Result<State> DecodeState(std::string_view text);

class StateStore {
 public:
  // The lock path defaults to the state path followed by ".lock".
  StateStore(std::string path, std::string lock_path);

  Status AcquireLock() { return lock_.Acquire(); }
  void ReleaseLock() { lock_.Release(); }
  // A missing file is an empty State; an unreadable or corrupt one fails
  // with "Runner 状态文件无法读取: <path>: <cause>" and is left as it is.
  Result<State> Load() const;
  Status Save(const State& s) const;
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  FileLock lock_;
};

}  // namespace pelorin::state
