// The POSIX forms of the session helpers' files: permission bits and
// symbolic links.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/paths.h"
#include "host/session_helpers.h"
#include "support/temp_dir.h"

namespace pelorin::host {
namespace {

TEST(MCPConfigFile, OwnerOnlyAlsoWhenItExistedWider) {
  pelorin::testing::TempDir dir;
  const std::string file = dir.Write("cfg/mcp_config.json", "old");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(writeMCPConfigFile(dir.Join("cfg"), {{"mcpServers", json::Json::object()}}));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Paths, LinksCollapse) {
  pelorin::testing::TempDir dir;
  dir.Write("real/skills/.keep", "");
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  EXPECT_TRUE(samePath(dir.Join("link/skills"), dir.Join("real/skills/")));
  EXPECT_EQ(resolveSet({dir.Join("link/skills"), dir.Join("real/skills"), ""}).size(), 1u);
}

}  // namespace
}  // namespace pelorin::host
