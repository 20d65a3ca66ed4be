#include "platform/fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "platform/owner_only_windows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/windows/owner_only.h"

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

// Owner-only modes give a protected owner, SYSTEM and Administrators list,
// even in a folder that passes a broad entry on and for a file that existed
// with that entry; other modes keep what the folder passes on.
TEST(WindowsFiles, OwnerOnlyModesGiveAProtectedListWithNothingInherited) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::GrantEveryoneInherited(dir.path()));
  const std::string existing = dir.Write("existing.json", "old");
  ASSERT_NE(testing::OwnerOnlyFault(existing), "") << "the folder passes nothing on";

  struct Case {
    const char* what;
    std::string path;
    std::function<Status(const std::string&)> make;
  } cases[] = {
      {"WriteFile 0600", dir.Join("new.json"), [](auto& p) { return WriteFile(p, "x", 0600); }},
      {"WriteFileAtomic 0600", dir.Join("state.json"),
       [](auto& p) { return WriteFileAtomic(p, "x", 0600, ".tmp-"); }},
      {"MkdirAll 0700, the new parent", dir.Join("a"),
       [&](auto&) { return MkdirAll(dir.Join("a/b"), 0700); }},
      {"MkdirAll 0700, the folder", dir.Join("a/b"), [](auto&) { return Ok(); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.make(c.path)) << c.what;
    EXPECT_EQ(testing::OwnerOnlyFault(c.path), "") << c.what;
  }
  // Wine drops a list set on an existing file (see owner_only.h).
  ASSERT_TRUE(WriteFile(existing, "x", 0600));
  if (!testing::UnderWine()) EXPECT_EQ(testing::OwnerOnlyFault(existing), "");
  ASSERT_TRUE(WriteFile(dir.Join("open.txt"), "x", 0644));
  ASSERT_TRUE(MkdirAll(dir.Join("open"), 0755));
  EXPECT_NE(testing::OwnerOnlyFault(dir.Join("open.txt")), "");
  EXPECT_NE(testing::OwnerOnlyFault(dir.Join("open")), "");
}

// The descriptor handed to CreateFileW and CreateDirectoryW, as text: a
// protected list (P) of full access for the user, SYSTEM and Administrators,
// passed on to files and folders (OICI) only by a folder.
TEST(WindowsFiles, OwnerOnlyDescriptorIsProtectedAndNamesThreeAccounts) {
  LPWSTR user = nullptr;
  std::vector<BYTE> sid = testing::CurrentUserSidForTest();
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(ConvertSidToStringSidW(sid.data(), &user));
  const std::string userText = Narrow(user);
  LocalFree(user);
  for (bool directory : {false, true}) {
    auto sec = OwnerOnlySecurity::Make(directory);
    ASSERT_TRUE(sec) << sec.error().message();
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sec->attributes()->lpSecurityDescriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
        nullptr));
    const std::string sddl = Narrow(text);
    LocalFree(text);
    const std::string flags = directory ? "OICI" : "";
    EXPECT_EQ(sddl, "D:P(A;" + flags + ";FA;;;" + userText + ")(A;" + flags + ";FA;;;SY)(A;" + flags +
                        ";FA;;;BA)")
        << directory;
  }
}

TEST(WindowsFiles, HomeIsTheProfileFolder) {
  testing::ScopedEnv env("USERPROFILE", "C:\\users\\someone");
  EXPECT_EQ(HomeDirectory(), "C:\\users\\someone");
}

}  // namespace
}  // namespace pelorin::platform
