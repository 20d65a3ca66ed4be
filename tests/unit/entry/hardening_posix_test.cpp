#include "entry/hardening.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace pelorin::entry {
namespace {

// The exit status of `fn` run in a forked child.
template <class Fn>
int inChild(Fn fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool becomeNobody(const struct passwd& nobody) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(nobody.pw_gid) == 0 &&
         ::setuid(nobody.pw_uid) == 0;
}

bool readable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return !s.empty();
}

// A process of another program but the same user (here: nobody) reads the
// environment of a process that runs as nobody too, unless that process made
// itself non-dumpable. Its command line stays readable either way (the
// leftover-process cleanup of a later runner reads it).
TEST(Hardening, NonDumpableKeepsTheEnvironmentFromProcessesOfTheSameUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run two processes as another user";
  struct passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const struct passwd nobody = *pw;
  for (bool harden : {false, true}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t target = ::fork();
    if (target == 0) {
      ::close(ready[0]);
      if (!becomeNobody(nobody)) ::_exit(2);
      // A change of user makes a process non-dumpable by itself; a runner
      // started as that user is dumpable, like this one now.
      ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      if (harden && !MakeNonDumpable()) ::_exit(3);
      char one = 1;
      if (::write(ready[1], &one, 1) != 1) ::_exit(4);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "target did not start";
    ::close(ready[0]);
    std::string proc = "/proc/" + std::to_string(target);
    int reader = inChild([&] {
      if (!becomeNobody(nobody)) return 2;
      return (readable(proc + "/environ") ? 10 : 0) + (readable(proc + "/cmdline") ? 1 : 0);
    });
    ::kill(target, SIGKILL);
    ::waitpid(target, nullptr, 0);
    EXPECT_EQ(reader, harden ? 1 : 11) << (harden ? "hardened" : "control row");
  }
}

TEST(Hardening, SoftDescriptorLimitIsRaisedToTheHardLimit) {
  int code = inChild([] {
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < 64) return 2;
    struct rlimit low = {64, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 3;
    if (!RaiseDescriptorLimit()) return 4;
    struct rlimit now;
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur == lim.rlim_max && now.rlim_max == lim.rlim_max ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

// Token values are overwritten where they sit; every other argument, and
// the length of each, stays as it was.
TEST(Hardening, TokenValuesAreOverwrittenInPlace) {
  std::vector<std::string> given = {"runner", "--api-url", "http://127.0.0.2:9", "--agent-token",
                                    "pa_secret", "--join-token=inv-1", "--enable-terminal",
                                    "--agent-name", "--agent-token"};
  std::vector<std::string> storage = given;
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  HideSecretArguments(static_cast<int>(given.size()), argv.data());
  std::vector<std::string> now(argv.begin(), argv.end() - 1);
  std::vector<std::string> want = given;
  want[4] = "*********";
  want[5] = "--join-token=*****";
  EXPECT_EQ(now, want);
}

// The visible command line shows "***" for the API address's password; the
// room it leaves stays blank inside the same argument.
TEST(Hardening, APIURLPasswordIsReplacedInTheVisibleCommandLine) {
  struct Case {
    std::vector<std::string> given;
    size_t index;
    std::string want;  // the argument up to its first NUL
  } cases[] = {
      {{"runner", "--api-url", "https://ops:s3cr3t-pw@cp.example:8443/base"}, 2,
       "https://ops:***@cp.example:8443/base"},
      {{"runner", "-api-url=http://u:longpassword@10.1.2.3"}, 1, "-api-url=http://u:***@10.1.2.3"},
      {{"runner", "--api-url", "http://u:pw@10.1.2.3"}, 2, "http://u:**@10.1.2.3"},
      {{"runner", "--api-url", "http://u@10.1.2.3"}, 2, "http://u@10.1.2.3"},
  };
  for (auto& c : cases) {
    std::vector<std::string> storage = c.given;
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    HideSecretArguments(static_cast<int>(c.given.size()), argv.data());
    EXPECT_EQ(std::string(argv[c.index]), c.want) << c.given[c.index];
    EXPECT_EQ(storage[c.index].size(), c.given[c.index].size());
  }
}

// What /proc/<pid>/environ shows of a token variable once it is hidden: the
// value overwritten where it sat; and no child inherits it.
TEST(Hardening, TokenVariablesAreOverwrittenInPlaceAndRemoved) {
  // The kernel's copy is the environment a process was started with: start
  // this test binary anew with the tokens in it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    const char* self = "/proc/self/exe";
    char* const argv[] = {const_cast<char*>(self),
                          const_cast<char*>("--gtest_filter=HardeningChild.HidesTheEnvironment"),
                          nullptr};
    char* const envp[] = {const_cast<char*>("PELORIN_AGENT_TOKEN=pa_env_secret"),
                          const_cast<char*>("PELORIN_JOIN_TOKEN=inv_secret"),
                          const_cast<char*>("PELORIN_HARDENING_CHILD=1"), nullptr};
    ::execve(self, argv, envp);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Runs only as the child above, started with tokens in its environment.
TEST(HardeningChild, HidesTheEnvironment) {
  if (!std::getenv("PELORIN_HARDENING_CHILD")) GTEST_SKIP() << "runs as a child of another test";
  HideSecretEnvironment();
  EXPECT_EQ(std::getenv("PELORIN_AGENT_TOKEN"), nullptr);
  EXPECT_EQ(std::getenv("PELORIN_JOIN_TOKEN"), nullptr);
  std::ifstream in("/proc/self/environ", std::ios::binary);
  std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(environ.find("pa_env_secret"), std::string::npos);
  EXPECT_EQ(environ.find("inv_secret"), std::string::npos);
  EXPECT_NE(environ.find("PELORIN_AGENT_TOKEN=*************"), std::string::npos);
}

}  // namespace
}  // namespace pelorin::entry
