#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "base/text.h"
#include "base/url.h"

namespace pelorin::net {
namespace {

// What a redirect response's body may cost before its connection is dropped
// instead of drained for reuse; the same for the rest of a body read past a
// caller's limit.
constexpr size_t kDrainBudget = 64 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool TokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

Status CheckHeader(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return TokenChar(static_cast<unsigned char>(c));
      })) {
    return Fail("invalid header field name \"" + name + "\"");
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return Fail("invalid header field value for \"" + name + "\"");
    }
  }
  return Ok();
}

// scheme, host and port: where a credential may go.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin OriginOf(const std::string& url) {
  Origin o;
  auto u = ParseURL(url);
  if (!u) return o;
  o.scheme = u->scheme;
  o.host = text::ToLowerASCII(u->Hostname());
  o.port = u->Port();
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  return o;
}

// The standard library's transport never sends loopback traffic through a
// proxy; curl would, so a loopback target gets the proxy switched off.
bool IsLoopbackHost(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return false;
  std::string h = text::ToLowerASCII(u->Hostname());
  if (h == "localhost" || h == "::1") return true;
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// The first of the variables that is set and not empty.
const char* EnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return nullptr;
}

// The standard proxy variables, both spellings, upper case first:
// HTTP_PROXY for http, HTTPS_PROXY for https, NO_PROXY for the exceptions.
// (curl alone reads only the lower-case http_proxy, and ALL_PROXY besides.)
void SetProxy(CURL* easy, const std::string& url) {
  const char* proxy = nullptr;
  if (!IsLoopbackHost(url)) {
    auto u = ParseURL(url);
    std::string scheme = u ? text::ToLowerASCII(u->scheme) : "";
    if (scheme == "http") proxy = EnvAny("HTTP_PROXY", "http_proxy");
    if (scheme == "https") proxy = EnvAny("HTTPS_PROXY", "https_proxy");
  }
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy : "");
  if (proxy) {
    const char* no = EnvAny("NO_PROXY", "no_proxy");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, no ? no : "");
  }
}

bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Header fields that only the original origin may see.
bool Sensitive(std::string_view name) {
  return text::EqualFoldASCII(name, "Authorization") || text::EqualFoldASCII(name, "Www-Authenticate") ||
         text::EqualFoldASCII(name, "Cookie") || text::EqualFoldASCII(name, "Cookie2");
}

}  // namespace

// ---- Headers ----

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return text::EqualFoldASCII(e.first, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return text::EqualFoldASCII(e.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (text::EqualFoldASCII(e.first, name)) return e.second;
  }
  return "";
}

std::string MethodWord(std::string_view method) {
  std::string w = text::ToLowerASCII(method);
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

Status DefaultRedirectCheck(const std::string&, int requests) {
  if (requests >= 10) return Fail("stopped after 10 redirects");
  return Ok();
}

// ---- handles ----

// One easy handle with a multi handle of its own: the multi holds the
// connection cache, so a handle taken from the pool again finds its live
// connection, and curl_multi_wakeup lets another thread end a call at once.
struct HttpClient::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Handle() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

HttpClient::HttpClient(ClientOptions opts) : opts_(std::move(opts)) { GlobalInit(); }

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::Acquire() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  if (!h->easy || !h->multi) return nullptr;
  return h;
}

void HttpClient::Release(std::unique_ptr<Handle> h) {
  std::unique_ptr<Handle> drop;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (idle_.size() < opts_.max_idle) {
      idle_.push_back(std::move(h));
    } else {
      drop = std::move(h);
    }
  }
}

void HttpClient::CloseIdleConnections() {
  std::vector<std::unique_ptr<Handle>> drop;
  {
    std::lock_guard<std::mutex> g(mu_);
    drop.swap(idle_);
  }
}

// ---- one request of a call ----

namespace {

struct Hop {
  const StreamHandler* handler = nullptr;

  int status = 0;
  Headers headers;
  bool head_done = false;
  bool redirect = false;  // this answer is a redirect to follow
  std::string url;

  int sends = 0;         // times curl was about to send the request
  bool resend = false;   // curl tried to send it again on a fresh connection

  size_t delivered = 0;
  size_t drained = 0;
  bool stopped = false;    // reading stopped on purpose: not a failure
  bool truncated = false;  // more than max_body came
  std::optional<Error> error;  // the handler's own error
};

void ParseStatusLine(std::string_view line, Hop& hop) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  int code = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (r.ec == std::errc()) hop.status = code;
}

// curl sends a request again on a fresh connection when a reused one dies
// before any answer (its connection "retry"), even though the server may
// already have acted on it. libcurl has no switch for that; this callback
// runs each time a request is about to go out on a connection, so a second
// run within one hop is that re-send, and refusing it ends the transfer.
int OnBeforeSend(void* user, char*, char*, int, int) {
  auto& hop = *static_cast<Hop*>(user);
  if (++hop.sends > 1) {
    hop.resend = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const size_t len = size * n;
  if (hop.head_done) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    hop.headers = Headers();
    hop.status = 0;
    ParseStatusLine(line, hop);
    return len;
  }
  if (!line.empty()) {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      hop.headers.Add(std::string(line.substr(0, colon)),
                      std::string(text::TrimSpace(line.substr(colon + 1))));
    }
    return len;
  }
  // End of one header block; informational answers are followed by another.
  if (hop.status >= 100 && hop.status < 200) return len;
  hop.head_done = true;
  hop.redirect = IsRedirectStatus(hop.status) && !hop.headers.Get("Location").empty();
  if (hop.redirect || !hop.handler->head) return len;
  Response head;
  head.status = hop.status;
  head.headers = hop.headers;
  head.url = hop.url;
  if (auto st = hop.handler->head(head); !st) {
    hop.error = st.error();
    return 0;
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const size_t len = size * n;
  if (hop.redirect) {
    hop.drained += len;
    if (hop.drained > kDrainBudget) {
      hop.stopped = true;
      return 0;
    }
    return len;
  }
  std::string_view chunk(data, len);
  const size_t room = hop.handler->max_body - hop.delivered;
  bool over = chunk.size() > room;
  if (over) chunk = chunk.substr(0, room);
  hop.delivered += chunk.size();
  if (!chunk.empty() && hop.handler->body && !hop.handler->body(chunk)) {
    hop.stopped = true;
    return 0;
  }
  if (over) {
    hop.truncated = true;
    hop.stopped = true;
    return 0;
  }
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  const auto& body = *static_cast<const Request::StreamedBody*>(user);
  return body.read(buf, size * n);
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void Append(const std::string& line) {
    if (auto* l = curl_slist_append(list, line.c_str())) list = l;
  }
};

Error TransportError(std::string_view method, const std::string& url, std::string detail) {
  return Error(MethodWord(method) + " \"" + RedactURL(url) + "\": " + std::move(detail));
}

}  // namespace

Result<Response> HttpClient::Stream(const Context& ctx, const Request& req,
                                    const StreamHandler& handler) {
  std::optional<Clock::time_point> deadline;
  if (opts_.timeout > Duration::zero()) deadline = Clock::now() + opts_.timeout;

  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), [](char c) {
        return TokenChar(static_cast<unsigned char>(c));
      })) {
    return Fail(TransportError(req.method, req.url, "invalid method \"" + req.method + "\""));
  }
  for (const auto& [name, value] : req.headers.entries()) {
    if (auto st = CheckHeader(name, value); !st) {
      return Fail(TransportError(req.method, req.url, st.error().message()));
    }
  }

  auto handle = Acquire();
  if (!handle) return Fail(TransportError(req.method, req.url, "curl handle unavailable"));
  CURL* easy = handle->easy;
  CURLM* multi = handle->multi;
  // Ends a wait in curl_multi_poll the moment the context ends. Released
  // before the handle goes back to the pool, so no wakeup outlives the call.
  CallbackHandle wake = ctx.OnDoneLater([multi] { curl_multi_wakeup(multi); });
  struct Finish {
    HttpClient* client;
    std::unique_ptr<Handle>& handle;
    CallbackHandle& wake;
    ~Finish() {
      wake.Release();
      client->Release(std::move(handle));
    }
  } finish{this, handle, wake};

  std::optional<Origin> first;  // of the request, worked out at its first redirect
  std::string method = req.method;
  // The request's own body (or the one read piece by piece), until a
  // redirect drops it.
  const std::string* body = req.body ? &*req.body : nullptr;
  const Request::StreamedBody* streamed = !body && req.streamed_body ? &*req.streamed_body : nullptr;
  std::string url = req.url;
  bool drop_content_headers = false;
  int requests = 0;

  for (;;) {
    if (auto st = ctx.Err(); !st) {
      return Fail(Error::Wrap(MethodWord(req.method) + " \"" + RedactURL(url) + "\"", st.error()));
    }
    long timeout_ms = 0;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        return Fail(TransportError(req.method, url, "request time limit exceeded"));
      }
      timeout_ms = static_cast<long>(left.count());
    }

    Hop hop;
    hop.handler = &handler;
    hop.url = url;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnBeforeSend);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &hop);
    if (timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    SetProxy(easy, url);
    // Trust roots from the standard variables replace the system's, as the
    // platforms' own TLS stacks do.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, f);
    }
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) {
      curl_easy_setopt(easy, CURLOPT_CAPATH, d);
    }

    if (body) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (streamed) {
      if (streamed->restart) streamed->restart();
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(streamed->size));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, streamed);
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // The header list is rebuilt for each hop: credentials go only to the
    // origin of the first request (curl's own stripping is not relied on,
    // since redirects are followed here).
    SList hdrs;
    const bool same_origin = requests == 0 || OriginOf(url) == *first;
    bool has_type = false;
    for (const auto& [name, value] : req.headers.entries()) {
      if (!same_origin && Sensitive(name)) continue;
      if (drop_content_headers && (text::EqualFoldASCII(name, "Content-Type") || text::EqualFoldASCII(name, "Content-Length"))) {
        continue;
      }
      if (text::EqualFoldASCII(name, "Content-Type")) has_type = true;
      hdrs.Append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!has_type) hdrs.Append("Content-Type:");  // no form-encoding default
    hdrs.Append("Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hdrs.list);

    ++requests;
    CURLcode result = CURLE_OK;
    bool canceled = false;
    std::optional<std::string> multi_error;
    curl_multi_add_handle(multi, easy);
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
          if (m->msg == CURLMSG_DONE && m->easy_handle == easy) result = m->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
    }
    curl_multi_remove_handle(multi, easy);
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    opened_ += connects;
    char* redirect_url = nullptr;
    if (hop.redirect) curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect_url);
    std::string next = redirect_url ? redirect_url : "";

    auto fail = [](Error e) -> Result<Response> { return Fail(std::move(e)); };
    if (canceled) {
      Status st = ctx.Err();
      Error cause = st ? Error::Canceled() : st.error();
      return fail(Error::Wrap(MethodWord(req.method) + " \"" + RedactURL(url) + "\"", cause));
    }
    if (hop.error) return fail(*hop.error);
    if (multi_error) return fail(TransportError(req.method, url, *multi_error));
    if (hop.resend) {
      // Every retry is the caller's: it decides whether the request may go again.
      return fail(TransportError(req.method, url, "EOF: connection closed before any answer"));
    }
    if (result != CURLE_OK && !(hop.stopped && result == CURLE_WRITE_ERROR)) {
      std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
      while (!detail.empty() && detail.back() == '\n') detail.pop_back();
      return fail(TransportError(req.method, url, detail));
    }
    if (!hop.head_done) return fail(TransportError(req.method, url, "no response"));

    if (!hop.redirect || next.empty()) {
      if (hop.redirect && handler.head) {
        // A redirect whose target curl could not work out is the answer.
        Response head{hop.status, hop.headers, url, "", false};
        if (auto st = handler.head(head); !st) return fail(st.error());
      }
      Response resp;
      resp.status = hop.status;
      resp.headers = std::move(hop.headers);
      resp.url = url;
      resp.truncated = hop.truncated;
      return resp;
    }

    const RedirectCheck& check = opts_.check_redirect;
    Status ok = check ? check(next, requests) : DefaultRedirectCheck(next, requests);
    if (!ok) return fail(Error::Wrap(MethodWord(req.method) + " \"" + next + "\"", ok.error()));
    if (!first) first = OriginOf(req.url);
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      if (body || streamed) drop_content_headers = true;
      body = nullptr;
      streamed = nullptr;
    }
    url = std::move(next);
  }
}

Result<Response> HttpClient::Do(const Context& ctx, const Request& req, size_t limit,
                                size_t error_limit) {
  std::string body;
  size_t cap = limit;
  bool truncated = false;
  size_t drained = 0;
  StreamHandler h;
  h.head = [&](const Response& head) -> Status {
    cap = head.status >= 400 ? error_limit : limit;
    return Ok();
  };
  h.body = [&](std::string_view chunk) {
    if (truncated) {
      drained += chunk.size();
      return drained <= kDrainBudget;
    }
    size_t room = cap - body.size();
    if (chunk.size() <= room) {
      body.append(chunk);
      return true;
    }
    body.append(chunk.substr(0, room));
    truncated = true;
    drained = chunk.size() - room;
    return drained <= kDrainBudget;
  };
  auto r = Stream(ctx, req, h);
  if (!r) return r;
  r->body = std::move(body);
  r->truncated = r->truncated || truncated;
  return r;
}

}  // namespace pelorin::net
