#include "net/curl_tls_stream.h"

#include <mutex>

namespace pelorin::net {
namespace asio = boost::asio;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlTLSStream::CurlTLSStream(asio::io_context& ioc) : ioc_(ioc), curl_timer_(ioc) { GlobalInit(); }

CurlTLSStream::~CurlTLSStream() {
  if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
  // The multi handle's pool holds the connection: its cleanup closes the
  // socket (through OnCloseSocket) after the easy handle is gone.
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
}

void CurlTLSStream::AsyncConnect(const std::string& host, const std::string& port,
                                 const std::string& ca_file, std::function<void(Status)> done) {
  dial_done_ = std::move(done);
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) {
    asio::post(ioc_, [this] { FinishDial(Fail("websocket: dial: out of memory")); });
    return;
  }
  bool ipv6 = host.find(':') != std::string::npos;
  std::string url = "https://" + (ipv6 ? "[" + host + "]" : host) + ":" + port + "/";
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy_, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROXY, "");  // WebSockets go direct, as on Linux
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &OnCloseSocket);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  dialing_ = true;
  // Arms the timer; the dial itself starts from the io loop.
  CURLMcode mc = curl_multi_add_handle(multi_, easy_);
  if (mc != CURLM_OK) {
    dialing_ = false;
    asio::post(ioc_, [this, mc] {
      FinishDial(Fail(std::string("websocket: dial: ") + curl_multi_strerror(mc)));
    });
  }
}

curl_socket_t CurlTLSStream::OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr) {
  auto* s = static_cast<CurlTLSStream*>(self);
  if (purpose != CURLSOCKTYPE_IPCXN || s->closed_ || addr->socktype != SOCK_STREAM ||
      (addr->family != AF_INET && addr->family != AF_INET6)) {
    return CURL_SOCKET_BAD;
  }
  auto sock = std::make_shared<Socket>(s->ioc_);
  error_code ec;
  sock->sock.open(addr->family == AF_INET6 ? tcp::v6() : tcp::v4(), ec);
  if (ec) return CURL_SOCKET_BAD;
  curl_socket_t fd = sock->sock.native_handle();
  s->sockets_[fd] = std::move(sock);
  return fd;
}

int CurlTLSStream::OnCloseSocket(void* self, curl_socket_t fd) {
  auto* s = static_cast<CurlTLSStream*>(self);
  auto it = s->sockets_.find(fd);
  if (it == s->sockets_.end()) return 0;
  error_code ec;
  it->second->sock.close(ec);
  it->second->want = 0;
  if (s->active_ == it->second) s->active_.reset();
  s->sockets_.erase(it);
  return 0;
}

int CurlTLSStream::OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* s = static_cast<CurlTLSStream*>(self);
  auto it = s->sockets_.find(fd);
  if (it == s->sockets_.end()) return 0;
  it->second->want = what == CURL_POLL_REMOVE ? 0 : what;
  if (s->dialing_) s->Arm(it->second);
  return 0;
}

int CurlTLSStream::OnTimer(CURLM*, long timeout_ms, void* self) {
  auto* s = static_cast<CurlTLSStream*>(self);
  s->curl_timer_.cancel();
  if (timeout_ms < 0 || !s->dialing_ || s->closed_) return 0;
  s->curl_timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  s->curl_timer_.async_wait([s](const error_code& ec) {
    if (!ec) s->Action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

// Waits for what libcurl asked for, one wait per kind at a time. A failed
// connect shows on Windows only as an error condition (select's except set),
// not as writable, so a socket waited on for writing is watched for that too.
void CurlTLSStream::Arm(const std::shared_ptr<Socket>& sock) {
  enum Kind { kIn, kOut, kErr };
  auto wait = [this, sock](Kind k) {
    bool& waiting = k == kIn ? sock->waiting_in : k == kOut ? sock->waiting_out : sock->waiting_err;
    waiting = true;
    auto type = k == kIn ? tcp::socket::wait_read : k == kOut ? tcp::socket::wait_write
                                                               : tcp::socket::wait_error;
    sock->sock.async_wait(type, [this, sock, k](const error_code& ec) {
      (k == kIn ? sock->waiting_in : k == kOut ? sock->waiting_out : sock->waiting_err) = false;
      if (ec || !dialing_ || closed_ || !sock->sock.is_open()) return;
      int bit = k == kIn ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!(sock->want & bit)) return;
      Action(sock->sock.native_handle(), k == kIn    ? CURL_CSELECT_IN
                                         : k == kOut ? CURL_CSELECT_OUT
                                                     : CURL_CSELECT_ERR);
      if (dialing_ && sock->sock.is_open()) Arm(sock);
    });
  };
  if ((sock->want & CURL_POLL_IN) && !sock->waiting_in) wait(kIn);
  if ((sock->want & CURL_POLL_OUT) && !sock->waiting_out) wait(kOut);
  if ((sock->want & CURL_POLL_OUT) && !sock->waiting_err) wait(kErr);
}

void CurlTLSStream::Action(curl_socket_t fd, int events) {
  if (!dialing_ || closed_) return;
  int running = 0;
  CURLMcode mc = curl_multi_socket_action(multi_, fd, events, &running);
  if (mc != CURLM_OK) {
    return FinishDial(Fail(std::string("websocket: dial: ") + curl_multi_strerror(mc)));
  }
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE || m->easy_handle != easy_) continue;
    CURLcode rc = m->data.result;
    if (rc != CURLE_OK) {
      std::string what = rc == CURLE_COULDNT_RESOLVE_HOST ? "resolve"
                         : rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT
                             ? "dial"
                             : "tls handshake";
      std::string detail = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
      return FinishDial(Fail("websocket: " + what + ": " + detail));
    }
    curl_socket_t sfd = CURL_SOCKET_BAD;
    curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &sfd);
    auto it = sockets_.find(sfd);
    if (it == sockets_.end()) return FinishDial(Fail("websocket: dial: no socket"));
    active_ = it->second;
    return FinishDial(Ok());
  }
}

void CurlTLSStream::FinishDial(Status st) {
  if (!dial_done_) return;
  dialing_ = false;
  curl_timer_.cancel();
  // The dial's waits end here; the data path waits on its own.
  for (auto& [fd, sock] : sockets_) {
    error_code ec;
    sock->sock.cancel(ec);
  }
  auto done = std::move(dial_done_);
  dial_done_ = nullptr;
  done(std::move(st));
}

void CurlTLSStream::Close() {
  if (closed_) return;
  closed_ = true;
  // Shut down, not closed: libcurl closes its sockets itself (OnCloseSocket),
  // which keeps their numbers from being reused while it still holds them.
  for (auto& [fd, sock] : sockets_) {
    error_code ec;
    sock->sock.shutdown(tcp::socket::shutdown_both, ec);
    sock->sock.cancel(ec);
  }
  curl_timer_.cancel();
  if (dialing_) {
    asio::post(ioc_, [this] { FinishDial(Fail("websocket: dial: connection closed")); });
  }
}

void CurlTLSStream::ShutdownSend() {
  if (!IsOpen()) return;
  error_code ec;
  active_->sock.shutdown(tcp::socket::shutdown_send, ec);
}

void teardown(boost::beast::role_type, CurlTLSStream& s, error_code& ec) {
  s.Close();
  ec = {};
}

void beast_close_socket(CurlTLSStream& s) { s.Close(); }

}  // namespace pelorin::net
