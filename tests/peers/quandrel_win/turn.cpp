#include "turn.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>

namespace quandrel_dev {
namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

long long msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

class Turn {
 public:
  Turn(Session& s, std::string text) : s_(s), text_(std::move(text)) {}

  void run(const std::string& skill) {
    emit(Json{{"type", "progress"}, {"stage", "thinking"}, {"message", "Reading the request"}});
    takeNotifications();
    if (!skill.empty() && !loadSkill(skill)) return;
    if (!trim(text_).empty()) listWorkdir();
    takeNotifications();
    finish();
  }

 private:
  void emit(Json event) {
    if (!event.contains("session_id")) event["session_id"] = s_.sessionId;
    quandrel_dev::emit(event);
  }

  void assistant(const std::string& text, const Json& toolBlock = nullptr) {
    std::string id = newId("msg_");
    if (s_.opts.includePartial) {
      size_t step = std::max<size_t>(1, text.size() / 3);
      for (size_t i = 0; i < text.size(); i += step) {
        emit(Json{{"type", "assistant_delta"}, {"message_id", id},
                  {"delta", {{"type", "text_delta"}, {"text", text.substr(i, step)}}}});
      }
    }
    Json content = Json::array({Json{{"type", "text"}, {"text", text}}});
    if (!toolBlock.is_null()) content.push_back(toolBlock);
    emit(Json{{"type", "assistant"},
              {"message",
               {{"id", id}, {"type", "message"}, {"role", "assistant"}, {"model", s_.loaded.model},
                {"content", content}, {"stop_reason", toolBlock.is_null() ? "end_turn" : "tool_use"},
                {"usage", {{"input_tokens", 50}, {"output_tokens", std::max<size_t>(1, text.size() / 4)}}}}}});
  }

  std::string toolUse(const std::string& name, const Json& input, const std::string& intro) {
    std::string id = newId("toolu_");
    assistant(intro, Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}});
    emit(Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}});
    return id;
  }

  void toolResult(const std::string& id, const std::string& name, const std::string& content,
                  bool isError) {
    emit(Json{{"type", "tool_result"}, {"tool_use_id", id}, {"name", name}, {"content", content},
              {"is_error", isError}});
  }

  void takeNotifications() {
    for (const Json& n : std::exchange(s_.notifications, {})) {
      std::vector<std::string> ids, texts;
      if (n.contains("items") && n["items"].is_array()) {
        for (const Json& item : n["items"]) {
          if (!item.is_object()) continue;
          if (item.contains("delivery_id") && !item["delivery_id"].is_null()) {
            const Json& d = item["delivery_id"];
            ids.push_back(d.is_string() ? d.get<std::string>() : d.dump());
          }
          for (const char* key : {"content", "text", "message", "body", "title"}) {
            Json v = item.value(key, Json());
            if (v.is_object()) v = v.contains("content") ? v["content"] : v.value("text", Json());
            if (v.is_string() && !trim(v.get<std::string>()).empty()) {
              texts.push_back(trim(v.get<std::string>()).substr(0, 200));
              break;
            }
          }
        }
      }
      std::string said = "Noted notification ";
      said += ids.empty() ? "(no delivery id)" : join(ids, ", ");
      if (!texts.empty()) said += ": " + join(texts, " | ");
      assistant(said + ".");
      seenIds_.insert(seenIds_.end(), ids.begin(), ids.end());
    }
  }

  static std::string join(const std::vector<std::string>& v, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
  }

  bool loadSkill(const std::string& skill) {
    std::string id = toolUse("Skill", Json{{"skill", skill}}, "Loading the skill " + skill + ".");
    auto text = readSkill(s_.loaded, skill);
    if (!text) {
      std::string message = "Skill " + skill + " not found in " + join(s_.loaded.skillsDirs, ";");
      toolResult(id, "Skill", message, true);
      final(Json{{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true},
                 {"result", message}, {"error", message}},
            message, false);
      return false;
    }
    toolResult(id, "Skill", text->substr(0, 4000), false);
    notes_.push_back("Skill loaded: " + skill);
    return true;
  }

  void listWorkdir() {
    const std::string& dir = *s_.opts.workdir;
    std::string id = toolUse("LS", Json{{"path", dir}}, "Let me look at the working directory first.");
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(wide(dir)), ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(utf8(it->path().filename().native()));
    }
    std::sort(names.begin(), names.end());
    if (ec) {
      toolResult(id, "LS", "cannot list " + dir + ": " + ec.message(), true);
    } else {
      toolResult(id, "LS", join(names, "\n"), false);
    }
    std::vector<std::string> shown(names.begin(), names.begin() + std::min<size_t>(50, names.size()));
    std::string list = shown.empty() ? "(none)" : join(shown, ", ") + (names.size() > 50 ? ", ..." : "");
    notes_.push_back("The working directory holds " + std::to_string(names.size()) +
                     " entries: " + list + ".");
  }

  std::string replyText() const {
    std::vector<std::string> lines;
    if (!trim(text_).empty()) lines.push_back("You said: " + trim(text_).substr(0, 500));
    lines.insert(lines.end(), notes_.begin(), notes_.end());
    if (!seenIds_.empty()) {
      lines.push_back("Notifications received during this turn: " + join(seenIds_, ", "));
    }
    lines.push_back("Turn " + std::to_string(s_.turnsDone + 1) + " of session " + s_.sessionId + ".");
    return join(lines, "\n");
  }

  void finish() {
    std::string reply = replyText();
    assistant(reply);  // the final message carries exactly the result text
    final(Json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", reply}},
          reply, true);
  }

  // Adds the common keys and writes the turn's last event.
  void final(Json event, const std::string& reply, bool success) {
    int t = s_.turnsDone;
    Json usage{{"input_tokens", 100 + static_cast<int>(text_.size() / 4) + 50 * t},
               {"output_tokens", 20 + static_cast<int>(reply.size() / 4)},
               {"cache_creation_input_tokens", t ? 0 : 1024},
               {"cache_read_input_tokens", 512 * t}};
    for (const auto& [k, v] : usage.items()) s_.usage[k] = s_.usage[k].get<long long>() + v.get<long long>();
    long long elapsed = msSince(started_);
    event["session_id"] = s_.sessionId;
    event["duration_ms"] = elapsed;
    event["duration_api_ms"] = elapsed / 2;
    event["num_turns"] = t + 1;
    event["usage"] = usage;
    event["total_cost_usd"] = 0.0;
    if (success) {
      event["permission_denials"] = Json::array();
      ++s_.turnsDone;
    }
    emit(event);
  }

  Session& s_;
  const std::string text_;
  std::vector<std::string> notes_, seenIds_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

std::string messageText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const Json& b : content) {
      if (b.is_object() && b.value("type", Json()) == "text" && b.contains("text") && b["text"].is_string()) {
        out += b["text"].get<std::string>();
      }
    }
  }
  return out;
}

Json Session::initEvent() const {
  return Json{
      {"type", "system"}, {"subtype", "init"}, {"session_id", sessionId}, {"model", loaded.model},
      {"tools", loaded.tools}, {"version", envOr("QUANDREL_DEV_INIT_VERSION", version)},
      {"cwd", cwd}, {"workdir", *opts.workdir}, {"permission_mode", *opts.permissionMode},
      {"config_paths",
       {{"shared_config_dir", loaded.sharedConfigDir},
        {"workspace_config_dir", loaded.workspaceConfigDir},
        {"mcp_config", loaded.mcpConfig},
        {"skills_dirs", loaded.skillsDirs}}},
      {"skills", [&] {
         Json names = Json::array();
         for (const auto& [name, dir] : loaded.skills) names.push_back(name);
         return names;
       }()},
      {"mcp_servers", loaded.mcpServers}, {"resumed", false}, {"turns_so_far", 0},
      {"capabilities",
       {{"notification_channel", "stream-json-notification-v1"},
        {"status_channel", "stream-json-status-v1"},
        {"skill_load_channel", "stream-json-skill-load-v1"},
        {"configurable_paths", true}}}};
}

Json Session::status(const Json& requestId) const {
  // Turns run to their end before the next line is read: a query always finds the session idle.
  return Json{{"type", "status"}, {"request_id", requestId}, {"session_id", sessionId},
              {"state", "idle"}, {"busy", false}, {"model", loaded.model}, {"version", version},
              {"pid", static_cast<long long>(GetCurrentProcessId())}, {"cwd", cwd},
              {"uptime_ms", msSince(started)}, {"turns_completed", turnsDone}, {"usage", usage},
              {"pending_notifications", notifications.size()}, {"turn", nullptr}};
}

void Session::runTurn(const std::string& text, const std::string& skill) {
  Turn(*this, text).run(skill);
}

}  // namespace quandrel_dev
