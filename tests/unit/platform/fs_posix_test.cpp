#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace pelorin::platform {
namespace {

TEST(CleanPath, CollapsesLikeTheLexicalRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a//b/./c/..", "/a/b"}, {"a/../../b", "../b"}, {"/..", "/"},
               {"", "."}, {"./", "."}, {"/a/b/", "/a/b"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(WriteFileAtomic, ReplacesWithModeAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  std::string target = dir.Write("state.json", "old");
  ASSERT_TRUE(WriteFileAtomic(target, "new", 0600, ".tmp-"));
  EXPECT_EQ(ReadFile(target).value(), "new");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace pelorin::platform
