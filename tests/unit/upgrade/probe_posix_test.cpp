#include "upgrade/probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "upgrade/upgrade_test_support.h"

namespace pelorin::upgrade {
namespace {

using testing::RunnerScript;

TEST(ProbeUpgradedExecutable, AcceptsOnlyAProgramThatAnswersLikeTheRunner) {
  ::pelorin::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // "" accepted, else the start of the error
  } cases[] = {
      {"runner", RunnerScript("exit 3\n", "1.5.0"), ""},
      {"runner reporting the version with a v", RunnerScript("exit 3\n", "v1.5.0"), ""},
      {"runner of another version", RunnerScript("exit 3\n", "1.4.9"),
       "新版 Runner Client 试运行失败，保留当前版本: --version 的输出不是版本 1.5.0: "
       "pelorin-runner-client 1.4.9"},
      // Anything that prints the usage mark, without the runner's --version.
      {"prints -api-url for any argument", "#!/bin/sh\necho 'fake -api-url'\n",
       "新版 Runner Client 试运行失败，保留当前版本: --version 的输出不是版本 1.5.0: fake -api-url"},
      {"version after other text", "#!/bin/sh\necho '-api-url'\necho 'x'\necho 'pelorin-runner-client 1.5.0'\n",
       "新版 Runner Client 试运行失败，保留当前版本: --version 的输出不是版本 1.5.0: "},
      {"missing library",
       "#!/bin/sh\necho './client: error while loading shared libraries: libcurl.so.4' >&2\nexit 127\n",
       "新版 Runner Client 试运行失败，保留当前版本: exit status 127: ./client: error while loading "
       "shared libraries: libcurl.so.4"},
      {"usage of something else", "#!/bin/sh\necho 'Usage: other [-v]' >&2\n",
       "新版 Runner Client 试运行失败，保留当前版本: -h 的输出不是 Runner Client 的用法说明: Usage: other [-v]"},
      {"runner usage but a failing status", "#!/bin/sh\necho '  -api-url string' >&2\nexit 2\n",
       "新版 Runner Client 试运行失败，保留当前版本: exit status 2: -api-url string"},
      {"killed by a signal", "#!/bin/sh\nkill -SEGV $$\n",
       "新版 Runner Client 试运行失败，保留当前版本: signal: Segmentation fault"},
      {"never answers", "#!/bin/sh\necho starting\nexec sleep 30\n",
       "新版 Runner Client 试运行失败，保留当前版本: 1 秒内没有应答 -h: starting"},
      {"not a program", "plain text\n", "新版 Runner Client 试运行失败，保留当前版本: fork/exec "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string exe = dir.Write("client", c.content);
    ::chmod(exe.c_str(), 0755);
    Status st = probeUpgradedExecutable(Context::Background(), exe, "1.5.0", std::chrono::seconds(1));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    }
  }
}

TEST(ProbeUpgradedExecutable, ExcerptOfTheOutputIsCut) {
  ::pelorin::testing::TempDir dir;
  std::string exe = dir.Write("client", "#!/bin/sh\nhead -c 5000 /dev/zero | tr '\\0' x\nexit 1\n");
  ::chmod(exe.c_str(), 0755);
  Status st = probeUpgradedExecutable(Context::Background(), exe, "1.5.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "新版 Runner Client 试运行失败，保留当前版本: exit status 1: " + std::string(300, 'x'));
}

}  // namespace
}  // namespace pelorin::upgrade
