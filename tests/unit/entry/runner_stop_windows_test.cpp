// The Windows runner itself stopped by a console event, under wine: started
// in a process group of its own against a control plane that does not
// answer (so it waits, retrying), it is sent Ctrl+C to its group and stops
// in order with the interrupt's reason and exit code 0.

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/stop_signals_windows.h"
#include "platform/subprocess.h"
#include "support/temp_dir.h"
#include "support/windows/stand_in.h"

namespace pelorin::entry {
namespace {

using ::pelorin::testing::ReadWhole;

std::string Native(std::string p) {
  if (!p.empty() && p[0] == '/') {
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
    p = "Z:" + p;
  }
  return p;
}

bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(RunnerStopWindows, CtrlCToItsGroupStopsTheWaitingRunnerNormally) {
  ASSERT_TRUE(::pelorin::testing::EnsureConsole()) << GetLastError();
  // Windows itself sends Ctrl+C to the whole console: held here.
  platform::HoldStopSignals();
  ::pelorin::testing::TempDir dir;
  const std::string log = dir.Join("runner.log");
  int fd = _wopen(platform::Widen(log).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
  ASSERT_GE(fd, 0);
  platform::SpawnOptions opts;
  opts.argv = {Native(PELORIN_TEST_RUNNER_CLIENT), "--api-url", "http://127.0.0.2:9",
               "--agent-token", "pa_stoptest0123456789abcdef", "--workdir", dir.Join("w"),
               "--quandrel-bin", Native(PELORIN_TEST_QUANDREL_DEV)};
  opts.out = platform::Stdio::FromFd(fd);
  opts.err = platform::Stdio::FromFd(fd);
  opts.new_session = true;  // CREATE_NEW_PROCESS_GROUP
  auto runner = platform::Spawn(opts);
  _close(fd);
  ASSERT_TRUE(runner) << runner.error().message();
  // Waiting for the control plane: the signal watcher is in place.
  ASSERT_TRUE(Eventually([&] { return ReadWhole(log).find("Runner 启动") != std::string::npos; }))
      << ReadWhole(log);

  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, static_cast<DWORD>((*runner)->pid())))
      << GetLastError();
  const bool ended = Eventually([&] { return (*runner)->TryWait().has_value(); });
  if (!ended) (*runner)->KillTree();
  ASSERT_TRUE(ended) << ReadWhole(log);
  EXPECT_EQ((*runner)->Wait().code, 0) << ReadWhole(log);
  const std::string text = ReadWhole(log);
  EXPECT_NE(text.find("msg=\"RunnerHost 收到停止请求\" reason=signal:interrupt"), std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"Runner 进程退出\" exit_code=0 reason=normal"), std::string::npos) << text;
  while (platform::TakeStopSignal(Duration::zero()) != 0) {
  }
}

}  // namespace
}  // namespace pelorin::entry
