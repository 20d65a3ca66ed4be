#pragma once
// Ask-user forwarding: a question the agent asks during a turn is handed to
// the team MCP endpoint as a call of its ask_user tool, and the agent CLI is
// told at once that the reply will come later as a new message. A minimal
// MCP client (JSON-RPC 2.0 over HTTP POST, streamable HTTP transport of
// revision 2025-06-18): initialize, the initialized notification, one tool
// call; each answer plain JSON or a server-sent-event stream.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace pelorin::session {

using json::Json;

inline constexpr const char* kAskUserForwarded =
    "问题已转交给用户，答复会作为新消息到达。请现在结束本轮，不要继续等待。";
inline constexpr const char* kAskUserFailed = "问题转交失败，请改用 team_ask_user 重试。";
inline constexpr const char* kAskUserBlank = "问题为空，未转交。";

// Forwards an ask_user control request and gives the answer for the CLI
// ({"choice", "custom": true}). Never fails: every failure gives the failure
// answer and an ERROR record, so the result always holds an answer. Runs
// within a 30 s budget; holds no lock.
Result<Json> ForwardAskUser(const Context& ctx, const Json& request, const std::string& endpoint,
                            const std::string& agentToken);

struct rpcError {
  int64_t code = 0;
  std::string message;
};

// One JSON-RPC answer; `present` is false for an empty answer (202, 204, empty body).
struct rpcResponse {
  bool present = false;
  std::string jsonrpc;
  std::optional<Json> id;      // absent or null: none
  std::optional<Json> result;  // the "result" member as given
  std::optional<rpcError> error;
  bool request = false;  // carries a "method": a request or notification of the server's
};

// Sends one JSON-RPC message; `id` absent for a notification, `params` absent
// when there are none, `session` empty before the session exists. For a
// request, a plain JSON answer that is not its response (a notification, a
// request of the server's, an answer under another id) is an error.
Result<std::pair<rpcResponse, net::Headers>> postRPC(
    const Context& ctx, net::HttpClient& client, const std::string& url, const std::string& token,
    const std::string& session, const std::string& version, std::optional<int64_t> id,
    const std::string& method, const std::optional<Json>& params);

// The awaited answer in a server-sent-event stream: the first event whose data
// is a JSON-RPC response with the expected id. Notifications (no id) and the
// server's own requests that the transport sends before it are skipped.
class sseReader {
 public:
  explicit sseReader(std::optional<Json> expectedID) : expected_(std::move(expectedID)) {}
  // Takes the next piece of the stream; false once reading can stop (the
  // answer was found, or a line was too long).
  bool feed(std::string_view chunk);
  // The outcome once the stream has ended or feed returned false.
  Result<rpcResponse> finish();

 private:
  bool line(std::string_view l);
  bool dispatch();

  std::optional<Json> expected_;
  std::string partial_;
  std::string data_;
  std::optional<rpcResponse> found_;
  std::optional<Error> error_;
};

Result<rpcResponse> readSSEMessage(std::string_view body, const std::optional<Json>& expectedID);
std::optional<rpcResponse> parseSSEData(std::string_view data, const std::optional<Json>& expectedID);
// Decodes one JSON-RPC message.
Result<rpcResponse> decodeRPC(std::string_view text);
// The option texts of a request's "options": trimmed, blank ones dropped, at most 5.
std::vector<std::string> normalizeOptions(const Json* value);

}  // namespace pelorin::session
