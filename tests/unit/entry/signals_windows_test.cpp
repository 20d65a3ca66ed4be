// Process entry's Windows forms, under wine: the stop reasons of the console
// control events, and the arguments read as UTF-8 from the wide command
// line (the narrow argv of a Windows program is in the ANSI code page).

#include "entry/signals.h"

#include <gtest/gtest.h>

#include "entry/entry.h"
#include "platform/subprocess.h"
#include "support/temp_dir.h"
#include "support/windows/stand_in.h"

namespace pelorin::entry {
namespace {

using ::pelorin::testing::ReadWhole;
using ::pelorin::testing::StandInPath;

TEST(StopReasonWindows, InterruptAndTermination) {
  EXPECT_EQ(StopReason(SIGINT), "signal:interrupt");   // Ctrl+C, Ctrl+Break
  EXPECT_EQ(StopReason(SIGTERM), "signal:terminated");  // close, log-off, shut-down
}

TEST(ProcessArgumentsWindows, UTF8FromTheWideCommandLine) {
  ::pelorin::testing::TempDir dir;
  const std::string out = dir.Join("args");
  platform::SpawnOptions opts;
  opts.argv = {StandInPath(), "args", out, "--agent-name=代理 一号", "--workdir", "C:\\工作 目录\\", "é"};
  auto child = platform::Spawn(opts);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ((*child)->Wait().code, 0);
  std::string want;
  for (const auto& a : opts.argv) want += a + "\n";
  EXPECT_EQ(ReadWhole(out), want);
}

}  // namespace
}  // namespace pelorin::entry
