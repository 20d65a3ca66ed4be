// The floor of the idle footprint: a bare program with the runner's libcurl
// (and the OpenSSL under it, as the build links them) that polls the control
// plane at the runner's default intervals, over keep-alive connections, and
// does nothing else. bench/host_footprint.py --floor runs it beside the runner
// in the same window and reports the runner's resident memory against it.
//
//   idle_floor_bench API_URL TOKEN
//
// One thread, one handle per kind of poll (as the runner keeps one
// connection per loop): commands every 0.5 s, inbox and notifications every
// second, heartbeat and lease every 5 s. Runs until killed.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Poll {
  const char* method;
  const char* path;
  std::chrono::milliseconds every;
  CURL* handle = nullptr;
  std::chrono::steady_clock::time_point next{};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s API_URL TOKEN\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1];
  const std::string auth = std::string("Authorization: Bearer ") + argv[2];
  curl_global_init(CURL_GLOBAL_DEFAULT);
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  using ms = std::chrono::milliseconds;
  std::vector<Poll> polls = {
      {"GET", "/api/v1/runner/commands", ms(500)},     {"GET", "/api/v1/agent/inbox", ms(1000)},
      {"GET", "/api/v1/agent/notifications", ms(1000)}, {"POST", "/api/v1/runner/heartbeat", ms(5000)},
      {"POST", "/api/v1/agent/heartbeat", ms(5000)},    {"POST", "/api/v1/agent/lease", ms(5000)},
  };
  const std::string url_base = base;
  std::vector<std::string> urls;
  for (auto& p : polls) urls.push_back(url_base + p.path);
  for (size_t i = 0; i < polls.size(); ++i) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, urls[i].c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    if (std::string(polls[i].method) == "POST") curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
    polls[i].handle = h;
  }
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    auto wake = now + ms(5000);
    for (auto& p : polls) {
      if (p.next <= now) {
        curl_easy_perform(p.handle);
        p.next = std::chrono::steady_clock::now() + p.every;
      }
      if (p.next < wake) wake = p.next;
    }
    std::this_thread::sleep_until(wake);
  }
}
