#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <thread>

#include "control/http_test_server.h"
#include "support/scoped_env.h"

namespace pelorin::net {
namespace {

using ::pelorin::testing::ScopedEnv;

using testing::HttpTestServer;
using testing::Recorded;
using testing::Reply;
using namespace std::chrono_literals;

Reply Text(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

TEST(HttpClient, ConsecutiveCallsShareOneConnection) {
  HttpTestServer srv([](const Recorded&) { return Text("ok"); });
  HttpClient client;
  for (int i = 0; i < 50; ++i) {
    auto r = client.Do(Context::Background(), Get(srv.URL() + "/ping"), 1024);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 200);
    ASSERT_EQ(r->body, "ok");
  }
  EXPECT_EQ(srv.Connections(), 1);
  EXPECT_EQ(client.ConnectionsOpened(), 1);

  client.CloseIdleConnections();
  ASSERT_TRUE(client.Do(Context::Background(), Get(srv.URL() + "/ping"), 1024));
  EXPECT_EQ(srv.Connections(), 2);
}

TEST(HttpClient, ManyThreadsAtOnce) {
  HttpTestServer srv([](const Recorded& req) { return Text(req.target); });
  HttpClient client;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = client.Do(Context::Background(), Get(srv.URL() + path), 1024);
        if (r && r->body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 160);
  // Each connection serves many calls: no connection per request.
  EXPECT_LE(srv.Connections(), 8);
}

TEST(HttpClient, CancelEndsCallInFlight) {
  struct Case {
    const char* name;
    Reply reply;
  };
  Reply hang;
  hang.hang = true;
  Reply in_body = Text(std::string(4096, 'x'));
  in_body.hang_in_body = true;
  const Case cases[] = {{"waiting for the head", hang}, {"reading the body", in_body}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer srv([&](const Recorded&) { return c.reply; });
    // The client limit is far away: only the cancellation can end the call.
    HttpClient client(ClientOptions{.timeout = 600s});
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&, cancel = cancel] {
      srv.WaitForRequests(1);
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto r = client.Do(ctx, Get(srv.URL() + "/slow"), 1 << 20);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::Canceled)) << r.error().message();
    EXPECT_EQ(r.error().message(), "Get \"" + srv.URL() + "/slow\": context canceled");
  }
}

TEST(HttpClient, EndedContextSendsNothing) {
  HttpTestServer srv([](const Recorded&) { return Text("ok"); });
  HttpClient client;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = client.Do(ctx, Get(srv.URL() + "/x"), 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCanceled(r.error()));
  EXPECT_EQ(srv.RequestCount(), 0u);
}

TEST(HttpClient, DeadlinesEndCalls) {
  Reply hang;
  hang.hang = true;
  HttpTestServer srv([&](const Recorded&) { return hang; });
  {
    HttpClient client(ClientOptions{.timeout = 600s});
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto r = client.Do(ctx, Get(srv.URL() + "/a"), 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::DeadlineExceeded)) << r.error().message();
  }
  {
    // The client's own whole-request limit: a transport error, not the context's.
    HttpClient client(ClientOptions{.timeout = 200ms});
    auto r = client.Do(Context::Background(), Get(srv.URL() + "/b"), 10);
    ASSERT_FALSE(r);
    EXPECT_FALSE(IsCanceled(r.error()));
    EXPECT_TRUE(r.error().message().starts_with("Get \"" + srv.URL() + "/b\": "))
        << r.error().message();
  }
}

TEST(HttpClient, BodyLimits) {
  struct Case {
    const char* name;
    int status;
    size_t size;
    bool chunked;
    size_t limit;
    size_t want;
    bool truncated;
  };
  const Case cases[] = {
      {"under the limit", 200, 9, false, 10, 9, false},
      {"exactly the limit", 200, 10, false, 10, 10, false},
      {"one byte over", 200, 11, false, 10, 10, true},
      {"chunked, over", 200, 5000, true, 100, 100, true},
      {"large body far over", 200, 3 << 20, false, 1000, 1000, true},
      {"error body excerpt", 500, 1000, false, 1 << 20, kErrorExcerpt, true},
      {"short error body", 404, 20, false, 1 << 20, 20, false},
      {"empty", 200, 0, false, 10, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, 'b');
    HttpTestServer srv([&](const Recorded&) {
      Reply r = Text(body, c.status);
      r.chunked = c.chunked;
      return r;
    });
    HttpClient client;
    auto r = client.Do(Context::Background(), Get(srv.URL() + "/"), c.limit);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.size(), c.want);
    EXPECT_EQ(r->truncated, c.truncated);
    // A second call works whether or not the first connection survived.
    ASSERT_TRUE(client.Do(Context::Background(), Get(srv.URL() + "/"), c.limit));
  }
}

TEST(HttpClient, StreamDeliversHeadThenBodyWithLimit) {
  HttpTestServer srv([](const Recorded&) {
    Reply r = Text(std::string(10000, 'z'));
    r.headers.emplace_back("X-Thing", "  padded  ");
    return r;
  });
  HttpClient client;
  int heads = 0;
  std::string got;
  StreamHandler h;
  h.head = [&](const Response& head) -> Status {
    ++heads;
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.Get("x-thing"), "padded");
    EXPECT_TRUE(got.empty());
    return Ok();
  };
  h.body = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  h.max_body = 4096;
  auto r = client.Stream(Context::Background(), Get(srv.URL() + "/"), h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got.size(), 4096u);
  EXPECT_TRUE(r->truncated);

  // A sink that has enough stops the call early, which is a success.
  got.clear();
  h.max_body = static_cast<size_t>(-1);
  h.body = [&](std::string_view chunk) {
    got.append(chunk);
    return false;
  };
  r = client.Stream(Context::Background(), Get(srv.URL() + "/"), h);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(got.empty());
  EXPECT_FALSE(r->truncated);

  // An error from the head callback ends the call with it.
  h.head = [](const Response&) -> Status { return Fail("refused by head"); };
  r = client.Stream(Context::Background(), Get(srv.URL() + "/"), h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused by head");
}

TEST(HttpClient, RequestHeadersAsGiven) {
  HttpTestServer srv([](const Recorded&) { return Text("", 204); });
  HttpClient client;
  Request req;
  req.method = "POST";
  req.url = srv.URL() + "/p";
  req.headers.Set("Authorization", "Bearer ");
  req.headers.Set("X-Empty", "");
  auto r = client.Do(Context::Background(), req, 10);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 204);
  auto got = srv.Requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.Header("authorization"), "Bearer ");
  EXPECT_TRUE(got.Has("x-empty"));
  EXPECT_EQ(got.Header("content-length"), "0");
  // No form-encoding default and no 100-continue handshake.
  EXPECT_FALSE(got.Has("content-type"));
  EXPECT_FALSE(got.Has("expect"));

  req.body = std::string(200000, 'q');
  req.headers.Set("Content-Type", "application/json");
  ASSERT_TRUE(client.Do(Context::Background(), req, 10));
  got = srv.Requests().at(1);
  EXPECT_EQ(got.body.size(), 200000u);
  EXPECT_EQ(got.Header("content-type"), "application/json");
  EXPECT_FALSE(got.Has("expect"));
}

TEST(HttpClient, MalformedRequestRefusedBeforeSending) {
  HttpTestServer srv([](const Recorded&) { return Text("ok"); });
  HttpClient client;
  struct Case {
    const char* name;
    std::string method, path, header, value;
  };
  const Case cases[] = {
      {"header value with a line break", "GET", "/", "Authorization", "Bearer x\r\nX-Injected: 1"},
      {"header name with a blank", "GET", "/", "Bad Name", "v"},
      {"empty header name", "GET", "/", "", "v"},
      {"NUL in a value", "GET", "/", "X-Nul", std::string("a\0b", 3)},
      {"method with a blank", "GET /x HTTP/1.1\r\nX:", "/", "X-Ok", "1"},
      {"empty method", "", "/", "X-Ok", "1"},
      {"line break in the URL", "GET", "/a\r\nX-Injected: 1", "X-Ok", "1"},
      {"blank in the URL", "GET", "/a b", "X-Ok", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = Get(srv.URL() + c.path);
    req.method = c.method;
    req.headers.Add(c.header, c.value);
    auto r = client.Do(Context::Background(), req, 10);
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(srv.RequestCount(), 0u);
}

TEST(HttpClient, TransportFailures) {
  Reply drop;
  drop.drop = true;
  HttpTestServer srv([&](const Recorded&) { return drop; });
  HttpClient client;
  auto r = client.Do(Context::Background(), Get(srv.URL() + "/gone"), 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + srv.URL() + "/gone\": "))
      << r.error().message();

  std::string refused_url = srv.URL() + "/x";
  srv.Stop();
  r = client.Do(Context::Background(), Get(refused_url), 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(HTTPStatus(r.error()), 0);
}

// Every error text names the address with the password of its user
// information replaced, whichever way the request failed.
TEST(HttpClient, ErrorTextsNeverShowTheURLPassword) {
  Reply drop;
  drop.drop = true;
  HttpTestServer srv([&](const Recorded&) { return drop; });
  const std::string url = srv.URL();
  const std::string with_pw = "http://ops:Hunter2pw@" + url.substr(url.find("://") + 3);
  HttpClient client;
  auto dropped = client.Do(Context::Background(), Get(with_pw + "/gone"), 10);
  srv.Stop();
  auto refused = client.Do(Context::Background(), Get(with_pw + "/x"), 10);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto canceled = client.Do(ctx, Get(with_pw + "/c"), 10);
  for (const auto* r : {&dropped, &refused, &canceled}) {
    ASSERT_FALSE(*r);
    const std::string m = r->error().message();
    EXPECT_EQ(m.find("Hunter2pw"), std::string::npos) << m;
    EXPECT_NE(m.find("\"http://ops:***@"), std::string::npos) << m;
  }
}

// A reused connection that dies after the request went out, before any
// answer: the server may have acted on it, so the call fails instead of
// being sent again on a fresh connection. The caller's retry goes out once.
TEST(HttpClient, DeadReusedConnectionFailsInsteadOfResending) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"POST", std::string(R"({"text":"reply"})")},
      {"POST", std::nullopt},
      {"GET", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.body ? " with body" : ""));
    std::atomic<int> arrivals{0};
    HttpTestServer srv([&](const Recorded& req) {
      if (req.target != "/op") return Text("warm");
      Reply r = Text("done");
      // The first arrival is processed, then the connection closes unanswered.
      r.drop = ++arrivals == 1;
      return r;
    });
    HttpClient client;
    ASSERT_TRUE(client.Do(Context::Background(), Get(srv.URL() + "/warm"), 100));
    Request op;
    op.method = c.method;
    op.url = srv.URL() + "/op";
    op.body = c.body;
    auto r = client.Do(Context::Background(), op, 100);
    ASSERT_FALSE(r) << "answered " << r->status << " " << r->body;
    EXPECT_TRUE(r.error().message().starts_with(MethodWord(c.method) + " \"" + op.url + "\": "))
        << r.error().message();
    EXPECT_EQ(HTTPStatus(r.error()), 0);
    EXPECT_EQ(arrivals.load(), 1);

    auto again = client.Do(Context::Background(), op, 100);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->body, "done");
    EXPECT_EQ(arrivals.load(), 2);
    EXPECT_GT(srv.Requests().back().connection, 1);
  }
}

// A connection the server closed while it was idle is noticed before it is
// used: the next call opens a fresh one and goes out once.
TEST(HttpClient, ConnectionClosedWhileIdleIsReplacedBeforeSending) {
  std::atomic<int> posts{0};
  HttpTestServer srv([&](const Recorded& req) {
    Reply r = Text("ok");
    if (req.method == "POST") ++posts;
    r.close_quietly = req.target == "/first";
    return r;
  });
  HttpClient client;
  ASSERT_TRUE(client.Do(Context::Background(), Get(srv.URL() + "/first"), 100));
  srv.WaitForNoOpenConnections();
  Request post;
  post.method = "POST";
  post.url = srv.URL() + "/second";
  post.body = "{}";
  auto r = client.Do(Context::Background(), post, 100);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(posts.load(), 1);
  EXPECT_EQ(srv.Connections(), 2);
}

// Redirects: credentials stay with the origin of the first request.
TEST(HttpClient, RedirectKeepsCredentialsAtTheirOrigin) {
  HttpTestServer other([](const Recorded&) { return Text("other"); }, "127.0.0.3");
  HttpTestServer other_port([](const Recorded&) { return Text("port"); });
  std::string target;
  int code = 302;
  HttpTestServer srv([&](const Recorded& req) {
    if (req.target == "/final") return Text("same");
    Reply r;
    r.status = code;
    r.headers.emplace_back("Location", target);
    r.body = "moved";
    return r;
  });
  struct Case {
    const char* name;
    std::string location;
    HttpTestServer* lands;
    bool keeps_auth;
  };
  const Case cases[] = {
      {"same origin, relative", "/final", &srv, true},
      {"another host", other.URL() + "/x", &other, false},
      {"same host, another port", other_port.URL() + "/x", &other_port, false},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    target = c.location;
    size_t before = c.lands->RequestCount();
    Request req;
    req.method = "POST";
    req.url = srv.URL() + "/start";
    req.body = "{}";
    req.headers.Set("Authorization", "Bearer secret");
    req.headers.Set("Cookie", "c=1");
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("X-Other", "kept");
    auto r = client.Do(Context::Background(), req, 100);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 200);
    auto got = c.lands->Requests().at(before + (c.lands == &srv ? 1 : 0));
    EXPECT_EQ(got.method, "GET");  // 302 turns a POST into a GET without body
    EXPECT_EQ(got.body, "");
    EXPECT_FALSE(got.Has("content-type"));
    EXPECT_EQ(got.Has("authorization"), c.keeps_auth);
    EXPECT_EQ(got.Has("cookie"), c.keeps_auth);
    EXPECT_EQ(got.Header("x-other"), "kept");
  }

  // 307 and 308 repeat the method and the body.
  code = 307;
  target = "/final";
  Request req;
  req.method = "POST";
  req.url = srv.URL() + "/start";
  req.body = "{\"a\":1}";
  ASSERT_TRUE(client.Do(Context::Background(), req, 100));
  auto last = srv.Requests().back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.body, "{\"a\":1}");
}

// A body read piece by piece goes out whole with its length, from its start
// again after a 307, and is dropped with a 303 like a body held whole.
TEST(HttpClient, StreamedBodyIsSentWholeAndFromItsStartAfterA307) {
  int code = 307;
  HttpTestServer srv([&](const Recorded& req) {
    if (req.target == "/final") return Text("done");
    Reply r;
    r.status = code;
    r.headers.emplace_back("Location", "/final");
    return r;
  });
  std::string want;
  for (int i = 0; want.size() < (3u << 20); ++i) want += "piece " + std::to_string(i) + "\n";
  size_t pos = 0;
  int restarts = 0;
  Request req;
  req.method = "POST";
  req.url = srv.URL() + "/start";
  req.headers.Set("Content-Type", "application/json");
  req.streamed_body = Request::StreamedBody{
      want.size(),
      [&](char* buf, size_t len) {
        size_t n = std::min({len, size_t{1000}, want.size() - pos});
        want.copy(buf, n, pos);
        pos += n;
        return n;
      },
      [&] {
        pos = 0;
        ++restarts;
      }};
  HttpClient client;
  for (int c : {307, 303}) {
    SCOPED_TRACE(c);
    code = c;
    restarts = 0;
    auto r = client.Do(Context::Background(), req, 100);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 200);
    auto reqs = srv.Requests();
    ASSERT_GE(reqs.size(), 2u);
    const auto& first = reqs[reqs.size() - 2];
    const auto& last = reqs.back();
    EXPECT_EQ(first.method, "POST");
    EXPECT_TRUE(first.body == want);
    EXPECT_EQ(first.Header("content-length"), std::to_string(want.size()));
    EXPECT_FALSE(first.Has("transfer-encoding"));
    if (c == 307) {
      EXPECT_EQ(last.method, "POST");
      EXPECT_TRUE(last.body == want);
      EXPECT_EQ(restarts, 2);
    } else {
      EXPECT_EQ(last.method, "GET");
      EXPECT_EQ(last.body, "");
      EXPECT_FALSE(last.Has("content-type"));
      EXPECT_EQ(restarts, 1);
    }
  }
}

TEST(HttpClient, RedirectHookSeesEveryHop) {
  HttpTestServer srv([](const Recorded& req) {
    int n = std::atoi(req.target.c_str() + 1);
    if (n >= 20) return Text("end");
    Reply r;
    r.status = 302;
    r.headers.emplace_back("Location", "/" + std::to_string(n + 1));
    return r;
  });
  {
    std::vector<std::pair<std::string, int>> seen;
    HttpClient client(ClientOptions{.check_redirect = [&](const std::string& next, int requests) {
      seen.emplace_back(next, requests);
      if (requests >= 3) return Status(Fail("too far"));
      return Ok();
    }});
    auto r = client.Do(Context::Background(), Get(srv.URL() + "/0"), 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"" + srv.URL() + "/3\": too far");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(srv.URL() + "/1", 1));
    EXPECT_EQ(seen[2], std::make_pair(srv.URL() + "/3", 3));
  }
  {
    HttpClient client;  // default policy: ten redirects at most
    auto r = client.Do(Context::Background(), Get(srv.URL() + "/0"), 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"" + srv.URL() + "/10\": stopped after 10 redirects");
    r = client.Do(Context::Background(), Get(srv.URL() + "/11"), 100);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "end");
  }
}

TEST(HttpClient, RedirectEdgeCases) {
  HttpTestServer srv([](const Recorded& req) {
    Reply r;
    r.status = 302;
    if (req.target == "/file") r.headers.emplace_back("Location", "file:///etc/passwd");
    r.body = "no location";
    return r;
  });
  HttpClient client;
  // A redirect without Location is the answer itself.
  auto r = client.Do(Context::Background(), Get(srv.URL() + "/none"), 100);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "no location");
  // Only http and https are ever requested.
  r = client.Do(Context::Background(), Get(srv.URL() + "/file"), 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"file:///etc/passwd\": "))
      << r.error().message();
}

// Proxy settings come from the standard variables in either spelling (upper
// case first); loopback targets never use one.
TEST(HttpClient, ProxyFromEnvironment) {
  HttpTestServer proxy([](const Recorded& req) { return Text("via proxy " + req.target); },
                       "127.0.0.3");
  HttpTestServer direct([](const Recorded&) { return Text("direct"); });
  const char* kVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                         "NO_PROXY", "ALL_PROXY", "all_proxy"};
  const std::string p = proxy.URL();
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    std::string via;  // the proxy's request line target, "" when not used
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", p}}, "http://runner.example.invalid/x",
       "GET http://runner.example.invalid/x"},
      {"HTTP_PROXY", {{"HTTP_PROXY", p}}, "http://runner.example.invalid/x",
       "GET http://runner.example.invalid/x"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", p}}, "https://runner.example.invalid/x",
       "CONNECT runner.example.invalid:443"},
      {"https_proxy", {{"https_proxy", p}}, "https://runner.example.invalid/x",
       "CONNECT runner.example.invalid:443"},
      {"NO_PROXY", {{"HTTP_PROXY", p}, {"NO_PROXY", "example.invalid"}},
       "http://runner.example.invalid/x", ""},
      {"no_proxy", {{"HTTPS_PROXY", p}, {"no_proxy", "runner.example.invalid"}},
       "https://runner.example.invalid/x", ""},
      {"a proxy for the other scheme only", {{"HTTP_PROXY", p}}, "https://runner.example.invalid/x", ""},
      {"ALL_PROXY is not one of them", {{"ALL_PROXY", p}}, "http://runner.example.invalid/x", ""},
      {"loopback target", {{"HTTP_PROXY", p}}, direct.URL() + "/y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* v : kVars) env.push_back(std::make_unique<ScopedEnv>(v, nullptr));
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    size_t before = proxy.RequestCount();
    HttpClient client(ClientOptions{.timeout = 5s});
    auto r = client.Do(Context::Background(), Get(c.url), 100);
    auto seen = proxy.Requests();
    if (c.via.empty()) {
      EXPECT_EQ(seen.size(), before);
      if (c.url.starts_with(direct.URL())) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->body, "direct");
      }
    } else {
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().method + " " + seen.back().target, c.via);
    }
  }
}

TEST(HttpClient, MethodWord) {
  EXPECT_EQ(MethodWord("POST"), "Post");
  EXPECT_EQ(MethodWord("GET"), "Get");
  EXPECT_EQ(MethodWord("delete"), "Delete");
}

}  // namespace
}  // namespace pelorin::net
