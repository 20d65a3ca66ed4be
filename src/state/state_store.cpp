#include "state/state_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "platform/fs.h"

namespace pelorin::state {
namespace {

using json::Json;

constexpr json::EncodeOptions kFileStyle{.html_escape = true, .indent = 2};

Status ReadString(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) {
    return Fail(std::string("json: cannot unmarshal ") + it->type_name() +
                " into field State." + key + " of type string");
  }
  *out = it->get<std::string>();
  return Ok();
}

Result<AppliedCommand> DecodeApplied(const std::string& id, const Json& v) {
  AppliedCommand c;
  if (v.is_null()) return c;
  if (!v.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(v.type_name()) +
                " into applied command " + id);
  }
  if (auto it = v.find("kind"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("json: applied command " + id + ": kind is not a string");
    c.Kind = it->get<std::string>();
  }
  if (auto it = v.find("result"); it != v.end()) {
    if (!it->is_object() && !it->is_null()) {
      return Fail("json: applied command " + id + ": result is not an object");
    }
    c.Result = *it;
  }
  if (auto it = v.find("applied_at"); it != v.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      c.AppliedAt = it->get<int64_t>();
    } else if (it->is_number_float() && std::trunc(it->get<double>()) == it->get<double>() &&
               std::fabs(it->get<double>()) < 9.2e18) {
      c.AppliedAt = static_cast<int64_t>(it->get<double>());
    } else {
      return Fail("json: applied command " + id + ": applied_at is not an integer");
    }
  }
  return c;
}

}  // namespace

std::string StoredRunnerID(const State& s) {
  if (!s.Extra.is_object()) return "";
  auto it = s.Extra.find(kExtraRunnerID);
  if (it == s.Extra.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

void SetStoredRunnerID(State& s, const std::string& id) {
  if (!s.Extra.is_object()) s.Extra = Json::object();
  if (id.empty()) {
    s.Extra.erase(kExtraRunnerID);
  } else {
    s.Extra[kExtraRunnerID] = id;
  }
}

std::string EncodeState(const State& s) {
  json::ObjectWriter w(kFileStyle, 0);
  w.Field("agent_id", s.AgentID)
      .Field("agent_token", s.AgentToken)
      .Field("runner_token", s.RunnerToken)
      .Field("session_id", s.SessionID ? Json(*s.SessionID) : Json(nullptr))
      .Field("config_version", s.ConfigVersion)
      .Field("api_url", s.APIURL)
      .Field("workdir", s.Workdir)
      .Field("extra", s.Extra.is_null() ? Json::object() : s.Extra);
  json::ObjectWriter cmds(kFileStyle, 1);
  for (const auto& [id, c] : s.AppliedCommands) {
    json::ObjectWriter one(kFileStyle, 2);
    one.Field("kind", c.Kind).Field("result", c.Result).Field("applied_at", c.AppliedAt);
    cmds.RawField(id, one.Finish());
  }
  w.RawField("applied_commands", cmds.Finish());
  return w.Finish();
}

Result<State> DecodeState(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  const Json& v = *parsed;
  State s;
  if (v.is_null()) return s;
  if (!v.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + v.type_name() + " into State");
  }
  for (auto [key, field] : {std::pair{"agent_id", &s.AgentID}, {"agent_token", &s.AgentToken},
                            {"runner_token", &s.RunnerToken}, {"config_version", &s.ConfigVersion},
                            {"api_url", &s.APIURL}, {"workdir", &s.Workdir}}) {
    if (auto st = ReadString(v, key, field); !st) return Fail(st.error());
  }
  if (auto it = v.find("session_id"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("json: cannot unmarshal into field State.session_id");
    s.SessionID = it->get<std::string>();
  }
  if (auto it = v.find("extra"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("json: cannot unmarshal into field State.extra");
    s.Extra = *it;
  }
  if (auto it = v.find("applied_commands"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("json: cannot unmarshal into field State.applied_commands");
    for (auto c = it->begin(); c != it->end(); ++c) {
      auto a = DecodeApplied(c.key(), c.value());
      if (!a) return Fail(a.error());
      s.AppliedCommands[c.key()] = std::move(*a);
    }
  }
  return s;
}

StateStore::StateStore(std::string path, std::string lock_path)
    : path_(std::move(path)),
      lock_(lock_path.empty() ? path_ + ".lock" : std::move(lock_path), kStateLockLabel) {}

Result<State> StateStore::Load() const {
  auto text = platform::ReadFile(path_);
  if (!text) {
    if (HasErrno(text.error(), ENOENT)) return State{};
    return Fail(Error::Wrap("Runner 状态文件无法读取: " + path_, text.error()));
  }
  auto s = DecodeState(*text);
  if (!s) return Fail(Error::Wrap("Runner 状态文件无法读取: " + path_, s.error()));
  return s;
}

Status StateStore::Save(const State& s) const {
  std::string dir = platform::Dirname(path_);
  if (auto st = platform::MkdirAll(dir, 0700); !st) return st;
  std::string data = EncodeState(s);
  auto st = platform::WriteFileAtomic(path_, data, 0600, ".runner-state-");
  if (st) return Ok();
  // The temporary file could not replace the target (for example when the
  // target is held open elsewhere): write it in place instead. Failures
  // before the rename are returned as they are.
  if (st.error().message().starts_with("rename ")) {
    return platform::WriteFile(path_, data, 0600);
  }
  return st;
}

}  // namespace pelorin::state
