#pragma once
// HttpClient: the HTTP(S) client of every subsystem that talks HTTP (control
// plane, agent plane, attachments, team MCP endpoint, upgrade downloads).
//
// One client per purpose, each with its own whole-request time limit. A
// client keeps its connections alive between calls (a small pool of curl
// handles, each with its own connection cache), takes proxy settings from the
// standard environment variables, follows redirects itself so that every hop
// can be checked, and ends a call in flight as soon as the caller's Context
// ends. A request goes out at most once per call: a reused connection that
// dies before any answer is an error to the caller, never a silent re-send
// (the server may have acted on it). Trust roots: the system's, or SSL_CERT_FILE / SSL_CERT_DIR when set.
// A client must outlive the calls made through it. All methods are safe to call from any number of threads at once.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelorin::net {

// Header fields in the order added; names compare without regard to case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of the name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value of the name; empty when absent.
  std::string Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // none: no body at all
  // A body read piece by piece instead (when `body` is none): `size` bytes in
  // all; `restart` comes before each request that sends it, then `read`
  // writes up to `len` further bytes and says how many. Called on the calling
  // thread only.
  struct StreamedBody {
    size_t size = 0;
    std::function<size_t(char* buf, size_t len)> read;
    std::function<void()> restart;
  };
  std::optional<StreamedBody> streamed_body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string url;         // the URL that answered (after redirects)
  std::string body;        // as much as the read limit allowed (Do only)
  bool truncated = false;  // more body bytes came than the limit allowed
};

// Asked before each redirect is followed: `next` is the absolute URL about to
// be requested, `requests` the number of requests made so far in this call.
// An error refuses the redirect and ends the call with that error.
using RedirectCheck = std::function<Status(const std::string& next, int requests)>;

// The default policy: at most 10 redirects, then "stopped after 10 redirects".
Status DefaultRedirectCheck(const std::string& next, int requests);

struct ClientOptions {
  // Limit for a whole call: connecting, every redirect and reading the body.
  // Zero means none (the caller's Context still applies).
  Duration timeout{0};
  RedirectCheck check_redirect;  // empty: DefaultRedirectCheck
  size_t max_idle = 8;           // handles (and their connections) kept between calls
};

// Receives a streamed response. `head` is called once with the status and the
// headers of the final response before any body; an error from it ends the
// call with that error. `body` gets the body in pieces and may return false to
// stop reading early (the call still succeeds; the connection is then closed).
// At most `max_body` bytes reach `body`; beyond that the call stops reading
// and the response is marked truncated. Both run on the calling thread.
struct StreamHandler {
  std::function<Status(const Response& head)> head;
  std::function<bool(std::string_view chunk)> body;
  size_t max_body = static_cast<size_t>(-1);
};

// Bytes of an error body that callers quote in their messages.
inline constexpr size_t kErrorExcerpt = 300;

class HttpClient {
 public:
  explicit HttpClient(ClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const ClientOptions& options() const { return opts_; }

  // Sends the request and reads at most `limit` body bytes into the
  // response (at most `error_limit` for a status of 400 or above). A
  // transport failure, the time limit and the Context's end are errors; any
  // HTTP status is a response.
  Result<Response> Do(const Context& ctx, const Request& req, size_t limit,
                      size_t error_limit = kErrorExcerpt);
  // Sends the request and streams the final response to the handler.
  Result<Response> Stream(const Context& ctx, const Request& req, const StreamHandler& handler);

  // Closes the connections of the handles not in use now.
  void CloseIdleConnections();

  // Connections opened by this client so far (for tests and benchmarks).
  long ConnectionsOpened() const { return opened_.load(); }

  struct Handle;

 private:
  std::unique_ptr<Handle> Acquire();
  void Release(std::unique_ptr<Handle> h);

  const ClientOptions opts_;
  std::atomic<long> opened_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_
};

// "Post", "Get": the method as the error texts of this client spell it.
std::string MethodWord(std::string_view method);

}  // namespace pelorin::net
