// The upgrade at start on Windows, as far as it runs without an HTTPS
// release server: the hand-over marker leaves both copies of the
// environment (the C runtime's and the process's), so no child sees it.

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/windows/stand_in.h"
#include "upgrade/executable.h"
#include "upgrade/upgrade_command.h"
#include "upgrade/upgrade_test_support.h"

namespace pelorin::upgrade {
namespace {

using ::pelorin::testing::ReadWhole;
using ::pelorin::testing::StandInPath;
using testing::ScopedEnv;

TEST(UpgradeOnStartupWindows, AHandedOverProcessSkipsTheCheckAndPassesNoMarkerOn) {
  ScopedEnv marker(kHandoffEnv, "1");
  // Would be refused at once if it were checked (not HTTPS).
  ScopedEnv manifest("PELORIN_RUNNER_UPGRADE_MANIFEST", "http://127.0.0.2:9/latest.json");
  startupEnv env;
  env.inContainer = [] { return false; };
  StartupUpgrade r = upgradeOnStartup("1.2.3", env);
  EXPECT_FALSE(r.handed_over);
  EXPECT_EQ(r.stop_signal, 0);
  EXPECT_EQ(std::getenv(kHandoffEnv), nullptr);
  EXPECT_EQ(GetEnvironmentVariableW(L"_PELORIN_RUNNER_UPGRADE_HANDOFF", nullptr, 0), 0u);

  // A child started the ordinary way inherits the process's environment.
  ::pelorin::testing::TempDir dir;
  const std::string out = dir.Join("seen");
  platform::SpawnOptions opts;
  opts.argv = {StandInPath(), "report", out};
  auto child = platform::Spawn(opts);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ((*child)->Wait().code, 7);
  EXPECT_EQ(ReadWhole(out), StandInPath() + "\nreport\n" + out + "\nhandoff=(unset)\n0\n");
}

}  // namespace
}  // namespace pelorin::upgrade
