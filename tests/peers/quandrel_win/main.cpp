// quandrel-dev.exe: a Windows-built stand-in for the Quandrel CLI, for the
// runner's end-to-end smoke under wine. It speaks the basic stream-json path
// of tests/peers/quandrel/quandrel.py (no scenarios): the version probe, the
// init event, and for each user message a turn that lists the working
// directory and ends with one result. Written from the protocol, not from the
// runner: it includes nothing of the project.

#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.h"
#include "turn.h"
#include "wire.h"

using namespace quandrel_dev;

namespace {

// One stdin line without its line end; false at the end of input.
bool readLine(std::string& line) {
  line.clear();
  char buf[65536];
  bool any = false;
  while (std::fgets(buf, sizeof buf, stdin)) {
    any = true;
    line += buf;
    if (!line.empty() && line.back() == '\n') break;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return any;
}

// QUANDREL_DEV_ARGS_FILE: where to write the arguments as one JSON array,
// to show what reached the CLI through a shim.
void recordArgs(const std::vector<std::string>& args) {
  const wchar_t* file = _wgetenv(L"QUANDREL_DEV_ARGS_FILE");
  if (!file || !*file) return;
  if (FILE* f = _wfopen(file, L"wb")) {
    std::string text = Json(args).dump();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// QUANDREL_DEV_BACKGROUND: a command line started at launch and left
// running, as a real CLI's tool may leave a helper in the background.
void startBackground() {
  const wchar_t* cmd = _wgetenv(L"QUANDREL_DEV_BACKGROUND");
  if (!cmd || !*cmd) return;
  std::wstring line = cmd;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    note("quandrel-dev: cannot start the background command");
    return;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

void userMessage(Session& s, const Json& obj) {
  const Json* message = obj.contains("message") ? &obj["message"] : nullptr;
  std::string problem;
  std::string skill;
  if (obj.contains("load_skill")) {
    if (obj["load_skill"].is_string()) skill = obj["load_skill"].get<std::string>();
    size_t b = skill.find_first_not_of(" \t\r\n");
    skill = b == std::string::npos ? "" : skill.substr(b, skill.find_last_not_of(" \t\r\n") - b + 1);
    if (skill.empty()) problem = "load_skill must be a non-blank skill name";
  }
  if (!message || !message->is_object() || message->value("role", Json()) != "user") {
    problem = "user message needs a message object with role user";
  } else if (problem.empty() && !(*message)["content"].is_string() && !(*message)["content"].is_array()) {
    problem = "message content must be a string or a list of blocks";
  } else if (problem.empty() && skill.empty() &&
             ((*message)["content"] == "" || (*message)["content"] == Json::array())) {
    problem = "empty user message";
  }
  if (!problem.empty()) {
    note("error: " + problem);
    emit(Json{{"type", "error"}, {"error", {{"type", "invalid_request"}, {"message", problem}}},
              {"session_id", s.sessionId}});
    return;
  }
  s.runTurn(messageText((*message)["content"]), skill);
}

void dispatch(Session& s, const Json& obj) {
  std::string kind = obj.value("type", Json()).is_string() ? obj["type"].get<std::string>() : "";
  if (kind == "user") {
    userMessage(s, obj);
  } else if (kind == "control") {
    Json action = obj.value("action", Json());
    if (action == "status") {
      emit(s.status(obj.value("request_id", Json())));
    } else if (action == "notification") {
      if (obj.contains("notification") && obj["notification"].is_object() &&
          !obj["notification"].empty()) {
        s.notifications.push_back(obj["notification"]);
      } else {
        note("warning: notification without a notification object");
      }
    } else if (action == "interrupt") {
      note("quandrel-dev: interrupt with no turn running");
    } else {
      note("warning: unknown control action " + action.dump());
    }
  } else if (kind == "control_response") {
    note("warning: control_response for no waiting request: " + obj.dump().substr(0, 200));
  } else {
    note("warning: ignoring message of type " + Json(kind).dump());
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  binaryStdio();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
  recordArgs(args);
  Session s;
  try {
    s.opts = parseArgs(args);
    s.version = envOr("QUANDREL_DEV_VERSION", "6.20.1");
    if (s.opts.version) {
      std::printf("quandrel %s (development stand-in)\n", s.version.c_str());
      return 0;
    }
    checkSessionArgs(s.opts);
  } catch (const std::invalid_argument& e) {
    note(std::string("quandrel-dev: usage: ") + e.what());
    return 2;
  }
  startBackground();
  s.loaded = loadConfig(s.opts);
  s.sessionId = s.opts.sessionId && !s.opts.sessionId->empty() ? *s.opts.sessionId : newUuid();
  wchar_t cwd[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  s.cwd = n > 0 && n < MAX_PATH ? utf8(std::wstring_view(cwd, n)) : "";
  emit(s.initEvent());

  for (std::string line; readLine(line);) {
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    Json obj = Json::parse(line, nullptr, false);
    if (obj.is_discarded()) {
      note("error: stdin line is not JSON: " + line.substr(0, 200));
    } else if (!obj.is_object()) {
      note("error: stdin line is not a JSON object: " + line.substr(0, 200));
    } else {
      dispatch(s, obj);
    }
  }
  return 0;
}
