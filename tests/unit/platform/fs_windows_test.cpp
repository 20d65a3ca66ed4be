#include "platform/fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelorin::platform {
namespace {

TEST(WindowsPaths, LexicalRulesKeepTheVolumeAndTakeBothSeparators) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
    const char* base;
  } cases[] = {
      {"C:\\a\\\\b\\.\\c\\..", "C:\\a\\b", "C:\\a\\\\b\\.\\c", ".."},
      {"C:/a/b/", "C:\\a\\b", "C:/a/b", ""},
      {"C:\\..", "C:\\", "C:\\", ".."},
      {"C:", "C:.", "C:.", ""},
      {"C:foo", "C:foo", "C:.", "foo"},
      {"a\\..\\..\\b", "..\\b", "a\\..\\..", "b"},
      {"\\\\host\\share\\x\\..\\y", "\\\\host\\share\\y", "\\\\host\\share\\x\\..", "y"},
      {"\\\\host\\share", "\\\\host\\share.", "\\\\host\\share.", ""},
      {"", ".", ".", ""},
      {"file.txt", "file.txt", ".", "file.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(Dirname(c.in), c.dir) << c.in;
    EXPECT_EQ(Basename(c.in), c.base) << c.in;
  }
  EXPECT_EQ(JoinPath("C:\\work", "sub/file"), "C:\\work\\sub\\file");
}

TEST(WindowsFiles, AtomicReplaceLeavesOneFileAndMissingFilesReadAsENOENT) {
  testing::TempDir dir;
  std::string target = dir.Write("state.json", "old");
  ASSERT_TRUE(WriteFileAtomic(target, "new", 0600, ".tmp-"));
  EXPECT_EQ(ReadFile(target).value(), "new");
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);

  auto missing = ReadFile(dir.Join("nope.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  EXPECT_FALSE(ReadFileLimited(target, 2));
}

TEST(WindowsFiles, NonAsciiNamesRoundTrip) {
  testing::TempDir dir;
  std::string p = JoinPath(dir.path(), "目录/文件.txt");
  ASSERT_TRUE(MkdirAll(Dirname(p), 0755));
  ASSERT_TRUE(WriteFile(p, "内容", 0644));
  EXPECT_TRUE(IsRegularFile(p));
  EXPECT_EQ(ReadFile(p).value(), "内容");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(p)));
}

TEST(WindowsFiles, HomeIsTheProfileFolder) {
  testing::ScopedEnv env("USERPROFILE", "C:\\users\\someone");
  EXPECT_EQ(HomeDirectory(), "C:\\users\\someone");
}

}  // namespace
}  // namespace pelorin::platform
