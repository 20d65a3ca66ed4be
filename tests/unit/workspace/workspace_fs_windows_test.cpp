// The Windows form of the workspace view: the Windows name rules, creation
// times from the attribute data, the operations through handles, and links
// (symbolic links, junctions) that lead out of the workspace.

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/id.h"
#include "platform/win32.h"
#include "workspace/workspace_error.h"
#include "workspace/workspace_fs.h"

namespace pelorin::workspace {
namespace {

namespace stdfs = std::filesystem;

std::string Outcome(const Error& e) {
  const Error* we = asWorkspaceError(e);
  if (!we) return "plain: " + e.message();
  return we->code() + "/" + we->message();
}
template <class T>
std::string Outcome(const std::expected<T, Error>& r) {
  return r ? "ok" : Outcome(r.error());
}

void Write(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string Read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(handleOf(fd), buf, sizeof buf, &n, nullptr) || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

std::vector<std::string> Names(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void RemoveUnixLinks(const stdfs::path& dir);

class WindowsWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = stdfs::temp_directory_path() / ("pelorin-ws-" + HexEncode(RandomBytes(6)));
    real = base / "real";
    outside = base / "outside";
    stdfs::create_directories(real);
    stdfs::create_directories(outside);
    Write(outside / "secret.txt", "SECRET");
    Write(real / "file.txt", "hello");
    Write(real / "a" / "b.txt", "bee");
    Write(real / ".git" / "config", "[core]");
    Write(real / ".pelorin" / "state.json", "{}");
    auto f = workspaceFS::newWorkspaceFS(real.string());
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fs = *f;
  }
  void TearDown() override {
    fs.reset();
    RemoveUnixLinks(base);
    std::error_code ec;
    stdfs::remove_all(base, ec);
  }
  // Writes `data` to the workspace path through an upload.
  std::string Upload(std::string_view path, std::string_view data) {
    auto t = fs->BeginWrite(path);
    if (!t) return Outcome(t.error());
    if (auto st = (*t)->Write(data); !st) return Outcome(st.error());
    if (auto st = (*t)->Commit(); !st) return Outcome(st.error());
    return "ok";
  }

  stdfs::path base, real, outside;
  std::shared_ptr<const workspaceFS> fs;
};

TEST_F(WindowsWorkspaceTest, RootsAreWindowsPaths) {
  EXPECT_EQ(fs->root(), real.string());
  EXPECT_EQ(fs->root().find('/'), std::string::npos) << fs->root();
  EXPECT_TRUE(fs->withinRoot(fs->realRoot()));
  // Letter case does not make another path on Windows.
  std::string upper = fs->realRoot();
  for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(fs->withinRoot(upper + "\\x"));
  EXPECT_FALSE(fs->withinRoot(outside.string()));
  // Another volume has no relative form.
  EXPECT_FALSE(fs->withinRoot("Q:\\elsewhere"));
  EXPECT_FALSE(fs->realPathAllowed("Q:\\elsewhere"));
  EXPECT_FALSE(fs->realPathAllowed(fs->realRoot() + "\\.GIT\\config"));
  EXPECT_FALSE(fs->realPathAllowed(fs->realRoot() + "\\.git.\\config"));
}

// Every name that Windows would take for another file than the one it
// shows, or that Windows cannot hold: one table, checked lexically and by an
// upload, which must refuse before anything is created.
TEST_F(WindowsWorkspaceTest, WindowsNameRules) {
  const std::string denied = "denied/平台目录不可访问";
  const std::string invalid = "invalid_path/路径不合法";
  std::string deep;
  for (int i = 0; i < 14; i++) deep += "/segment-number-" + std::to_string(100 + i);  // > 260
  struct Case {
    std::string path;
    std::string want;  // "ok" or code/message
  } cases[] = {
      // The platform's names in any letter case, and the forms Windows cuts to them.
      {"/.GIT/config", denied},
      {"/.Pelorin/state.json", denied},
      {"/x/.QUANDREL", denied},
      {"/.git.", denied},
      {"/.git./config", denied},
      {"/.git ", denied},
      {"/.git . .", denied},
      {"/.pelorin../state.json", denied},
      // 8.3 short aliases: GIT~1 is .git on a volume that keeps short names.
      {"/GIT~1/config", invalid},
      {"/git~1", invalid},
      {"/PELORI~1/state.json", invalid},
      {"/a/ABCDE~12.TXT", invalid},
      {"/a/ABCDEF~12.TXT", "ok"},  // nine characters: no 8.3 name
      {"/a~b", "ok"},
      {"/report~1.backup", "ok"},
      // Reserved device names, with or without an extension.
      {"/CON", invalid},
      {"/con", invalid},
      {"/nul.txt", invalid},
      {"/a/aux", invalid},
      {"/COM1.log", invalid},
      {"/lpt9", invalid},
      {"/CONIN$", invalid},
      {"/PRN .txt", invalid},
      {"/console", "ok"},
      {"/COM10", "ok"},
      {"/nullable.txt", "ok"},
      // Alternate data streams and drive letters.
      {"/a.txt:stream", invalid},
      {"/file.txt::$DATA", invalid},
      {"/C:/x", invalid},
      // Trailing dots and spaces: Windows would cut them.
      {"/file.txt.", invalid},
      {"/a /b.txt", invalid},
      {"/a.", invalid},
      // Characters that Windows names cannot hold.
      {"/a<b", invalid},
      {"/a|b", invalid},
      {"/a?b", invalid},
      {"/a*b", invalid},
      {"/a\"b", invalid},
      {"/a\x01" "b", invalid},
      {"a\\b", invalid},
      // Long paths are fine.
      {deep + "/file.txt", "ok"},
  };
  for (const auto& c : cases) {
    auto r = fs->resolve(c.path);
    EXPECT_EQ(Outcome(r), c.want) << c.path;
    if (c.want == "ok") continue;
    auto before = Names(real);
    auto t = fs->BeginWrite(c.path);
    EXPECT_EQ(Outcome(t), c.want) << "upload " << c.path;
    EXPECT_EQ(Names(real), before) << c.path;
  }
  // The long path works end to end: created, listed, read back, deleted.
  stdfs::path dir = real;
  for (int i = 0; i < 14; i++) dir /= "segment-number-" + std::to_string(100 + i);
  std::error_code ec;
  ASSERT_TRUE(stdfs::create_directories(L"\\\\?\\" + dir.wstring(), ec)) << ec.message();
  ASSERT_EQ(Upload(deep + "/file.txt", "deep"), "ok");
  auto list = fs->List(deep);
  ASSERT_TRUE(list.has_value()) << Outcome(list);
  ASSERT_EQ(list->entries.size(), 1u);
  EXPECT_EQ(list->entries[0].path, deep + "/file.txt");
  auto rd = fs->OpenRead(deep + "/file.txt");
  ASSERT_TRUE(rd.has_value()) << Outcome(rd);
  EXPECT_EQ(ReadAll(rd->file.get()), "deep");
  rd->file.reset();
  EXPECT_EQ(Outcome(fs->Delete("/segment-number-100", true)), "ok");
  EXPECT_FALSE(stdfs::exists(real / "segment-number-100"));
}

TEST_F(WindowsWorkspaceTest, CreationTimeComesFromTheAttributeData) {
  // 100-nanosecond units since 1601: zero means unknown, the epoch itself and
  // times before 1970 convert exactly.
  EXPECT_FALSE(workspaceCreatedAt(0).has_value());
  EXPECT_EQ(fromFileTime(116444736000000000), (Timestamp{0, 0}));
  EXPECT_EQ(fromFileTime(1), (Timestamp{-11644473600, 100}));
  EXPECT_EQ(FormatTimestamp(fromFileTime(1)), "1601-01-01T00:00:00.0000001Z");

  Write(real / "dated.txt", "x");
  // Created 2001-02-03T04:05:06.7Z, modified 2010-01-01T00:00:00Z. Wine
  // keeps the file's own creation time whatever SetFileTime is given; the
  // modification time it sets.
  auto filetime = [](int64_t unixSec, int64_t units) {
    uint64_t v = static_cast<uint64_t>(unixSec * 10000000 + units + 116444736000000000);
    FILETIME t{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
    return t;
  };
  FILETIME created = filetime(981173106, 7000000), modified = filetime(1262304000, 0);
  const std::wstring wpath = (real / "dated.txt").wstring();
  {
    platform::UniqueHandle h(CreateFileW(wpath.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(h.valid());
    ASSERT_TRUE(SetFileTime(h.get(), &created, nullptr, &modified));
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &data));
  auto asInt = [](const FILETIME& t) {
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  };
  const std::string want = FormatTimestamp(fromFileTime(asInt(data.ftCreationTime)));
  if (asInt(data.ftCreationTime) == asInt(created)) {
    EXPECT_EQ(want, "2001-02-03T04:05:06.7Z");
  } else {
    // Wine keeps no creation time of its own: it reports the modification time.
    std::cout << "creation time not settable here; the file's own is " << want << "\n";
  }
  auto list = fs->List("/");
  ASSERT_TRUE(list.has_value()) << Outcome(list);
  const workspaceproto::Entry* e = nullptr;
  for (const auto& x : list->entries) {
    if (x.name == "dated.txt") e = &x;
  }
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(FormatTimestamp(e->created_at), want);
  EXPECT_EQ(FormatTimestamp(e->modified_at), "2010-01-01T00:00:00Z");
  auto info = inspectNoFollow((real / "dated.txt").string());
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->created.has_value());
  EXPECT_EQ(*info->created, e->created_at);
}

TEST_F(WindowsWorkspaceTest, OperationsThroughHandles) {
  Write(real / "B.txt", "B");
  Write(real / "b.txt2", "b");
  auto list = fs->List("/");
  ASSERT_TRUE(list.has_value()) << Outcome(list);
  EXPECT_TRUE(list->hasGitEntry);
  std::vector<std::string> names;
  for (const auto& e : list->entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"a/", "B.txt", "b.txt2", "file.txt"}));
  EXPECT_EQ(list->entries[2].size, 1);
  EXPECT_EQ(Outcome(fs->List("/file.txt")), "not_dir/目标不是目录");
  EXPECT_EQ(Outcome(fs->List("/missing")), "not_found/文件或目录不存在");
  // A name in other letter case reaches the same file.
  auto rd = fs->OpenRead("/FILE.TXT");
  ASSERT_TRUE(rd.has_value()) << Outcome(rd);
  EXPECT_EQ(rd->size, 5);
  EXPECT_EQ(ReadAll(rd->file.get()), "hello");
  rd->file.reset();
  EXPECT_EQ(Outcome(fs->OpenRead("/a")), "not_file/目标是一个目录");

  // Uploads: create, replace, abort, and the refusals.
  EXPECT_EQ(Upload("/new.txt", "fresh"), "ok");
  EXPECT_EQ(Read(real / "new.txt"), "fresh");
  EXPECT_EQ(Upload("/file.txt", "replaced"), "ok");
  EXPECT_EQ(Read(real / "file.txt"), "replaced");
  {
    auto t = fs->BeginWrite("/a/b.txt");
    ASSERT_TRUE(t.has_value()) << Outcome(t);
    ASSERT_TRUE((*t)->Write("partial").has_value());
    EXPECT_EQ(Names(real / "a").size(), 2u);  // the temporary file beside
    (*t)->Abort();
    (*t)->Abort();
  }
  EXPECT_EQ(Names(real / "a"), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(Read(real / "a" / "b.txt"), "bee");
  EXPECT_EQ(Upload("/", "x"), "invalid_path/不能写入工作区根目录");
  EXPECT_EQ(Upload("/newdir/x", "x"), "not_found/文件或目录不存在");
  EXPECT_EQ(Upload("/a", "x"), "is_dir/目标是一个目录");
  EXPECT_EQ(Upload("/file.txt/x", "x"), "not_dir/目标父路径不是目录");

  // Deletes: a read-only file, a directory only with recursive, never the root.
  Write(real / "ro.txt", "r");
  ASSERT_TRUE(SetFileAttributesW((real / "ro.txt").wstring().c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(Outcome(fs->Delete("/ro.txt", false)), "ok");
  EXPECT_FALSE(stdfs::exists(real / "ro.txt"));
  Write(real / "tree" / "x" / "y.txt", "y");
  Write(real / "tree" / "z.txt", "z");
  EXPECT_EQ(Outcome(fs->Delete("/tree", false)), "is_dir/删除目录需要递归确认");
  EXPECT_TRUE(stdfs::exists(real / "tree" / "x" / "y.txt"));
  EXPECT_EQ(Outcome(fs->Delete("/tree", true)), "ok");
  EXPECT_FALSE(stdfs::exists(real / "tree"));
  EXPECT_EQ(Outcome(fs->Delete("/", true)), "denied/不能删除工作区根目录");
  EXPECT_EQ(Outcome(fs->Delete("/.git", true)), "denied/平台目录不可访问");
  EXPECT_TRUE(stdfs::exists(real / ".git" / "config"));
}

// A Git directory of another name is metadata too: uploads and deletes in it
// are refused, found through the open directory.
TEST_F(WindowsWorkspaceTest, GitDirectoryOfAnyNameIsNeverChanged) {
  Write(real / "store" / "HEAD", "ref: refs/heads/main\n");
  stdfs::create_directories(real / "store" / "objects");
  stdfs::create_directories(real / "store" / "refs");
  EXPECT_EQ(Upload("/store/config", "x"), "denied/平台目录不可访问");
  EXPECT_EQ(Upload("/store/refs/x", "x"), "denied/平台目录不可访问");
  EXPECT_EQ(Outcome(fs->Delete("/store/HEAD", false)), "denied/平台目录不可访问");
  EXPECT_EQ(Outcome(fs->Delete("/store", true)), "denied/平台目录不可访问");
  EXPECT_TRUE(stdfs::exists(real / "store" / "HEAD"));
  // The piece that would complete one, in any letter case.
  stdfs::create_directories(real / "half" / "objects");
  stdfs::create_directories(real / "half" / "refs");
  EXPECT_EQ(Upload("/half/head", "x"), "denied/平台目录不可访问");
  EXPECT_EQ(Upload("/half/other", "x"), "ok");
}

// Makes `link` a directory junction to `target`; false when the platform
// (wine, for one) does not let us.
bool MakeJunction(const stdfs::path& link, const stdfs::path& target, std::string* why) {
  stdfs::create_directory(link);
  platform::UniqueHandle h(CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
  if (!h.valid()) {
    *why = "open: " + std::to_string(GetLastError());
    return false;
  }
  std::wstring subst = L"\\??\\" + target.wstring();
  std::wstring print = target.wstring();
  // The mount-point reparse buffer: tag, sizes, then both names, NUL-ended.
  std::vector<char> buf(8 + 8 + (subst.size() + print.size() + 2) * sizeof(WCHAR));
  auto put16 = [&](size_t at, uint16_t v) { memcpy(buf.data() + at, &v, 2); };
  uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  memcpy(buf.data(), &tag, 4);
  put16(4, static_cast<uint16_t>(buf.size() - 8));
  put16(8, 0);
  put16(10, static_cast<uint16_t>(subst.size() * sizeof(WCHAR)));
  put16(12, static_cast<uint16_t>((subst.size() + 1) * sizeof(WCHAR)));
  put16(14, static_cast<uint16_t>(print.size() * sizeof(WCHAR)));
  memcpy(buf.data() + 16, subst.c_str(), (subst.size() + 1) * sizeof(WCHAR));
  memcpy(buf.data() + 16 + (subst.size() + 1) * sizeof(WCHAR), print.c_str(),
         (print.size() + 1) * sizeof(WCHAR));
  DWORD got = 0;
  if (!DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(),
                       static_cast<DWORD>(buf.size()), nullptr, 0, &got, nullptr)) {
    *why = "FSCTL_SET_REPARSE_POINT: " + std::to_string(GetLastError());
    h.Reset();
    stdfs::remove(link);
    return false;
  }
  return true;
}

// Under wine: the Unix name of a Windows path, empty elsewhere.
std::wstring UnixName(const stdfs::path& p) {
  using unixName = char* (*)(const wchar_t*);
  auto name = reinterpret_cast<unixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                             "wine_get_unix_file_name")));
  if (name == nullptr) return L"";
  char* n = name(p.wstring().c_str());
  return n ? platform::Widen(n) : L"";
}

// Runs a Unix program under wine and waits until `done` holds, a few
// seconds at most: wine runs it beside the process it reports, whose end
// and exit code say nothing.
bool RunUnix(const std::wstring& program, const std::wstring& args,
             const std::function<bool()>& done) {
  std::wstring cmd = L"x " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  for (int i = 0; i < 100; i++) {
    if (done()) return true;
    Sleep(50);
  }
  return done();
}

bool Exists(const stdfs::path& p) {
  return GetFileAttributesW(p.wstring().c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Under wine: a symbolic link of the Unix file system, made by the Unix ln.
// Wine shows it as a reparse point without a tag in its attribute data, and
// opens it as its target whatever the flags.
bool MakeUnixLink(const stdfs::path& link, const stdfs::path& target, std::string* why) {
  std::wstring t = UnixName(target), dir = UnixName(link.parent_path());
  if (t.empty() || dir.empty()) {
    *why = "not under wine";
    return false;
  }
  std::wstring args = L"-s \"" + t + L"\" \"" + dir + L"/" + link.filename().wstring() + L"\"";
  if (!RunUnix(L"Z:\\bin\\ln", args, [&] { return Exists(link); })) {
    *why = "ln made no link";
    return false;
  }
  return true;
}

// Removes Unix links below `dir` with the Unix rm, so that the tree can go:
// wine cannot remove them, and a recursive removal would follow them.
void RemoveUnixLinks(const stdfs::path& dir) {
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) {
    DWORD a = GetFileAttributesW(e.path().wstring().c_str());
    if (a == INVALID_FILE_ATTRIBUTES) continue;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
      std::wstring u = UnixName(e.path());
      if (!u.empty()) RunUnix(L"Z:\\bin\\rm", L"-f \"" + u + L"\"", [&] { return !Exists(e.path()); });
    } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
      RemoveUnixLinks(e.path());
    }
  }
}

// Links out of the workspace: a directory symbolic link, a junction, and
// under wine a Unix symbolic link. Each is refused wherever it is met, and a
// delete removes the link only.
TEST_F(WindowsWorkspaceTest, LinksLeadingOutAreRefused) {
  std::vector<std::string> made, unsupported;
  // Wine 8 answers TRUE and makes nothing: the link's existence tells.
  if (CreateSymbolicLinkW((real / "sym_out").wstring().c_str(), outside.wstring().c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* unprivileged */) &&
      GetFileAttributesW((real / "sym_out").wstring().c_str()) != INVALID_FILE_ATTRIBUTES) {
    made.push_back("sym_out");
  } else {
    unsupported.push_back("symbolic link: " + std::to_string(GetLastError()));
  }
  std::string why;
  if (MakeJunction(real / "junction_out", outside, &why)) {
    made.push_back("junction_out");
  } else {
    unsupported.push_back("junction: " + why);
  }
  if (MakeUnixLink(real / "unix_out", outside, &why)) {
    made.push_back("unix_out");
  } else {
    unsupported.push_back("Unix link: " + why);
  }
  for (const auto& u : unsupported) std::cout << "cannot create a " << u << "\n";
  for (const auto& name : made) {
    SCOPED_TRACE(name);
    auto info = inspectNoFollow((real / name).string());
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->isLink);
    const std::string ws = "/" + name;
    // A link that appears after the checks: the real path they approved is
    // opened, and the handle is refused for where it ended up.
    const std::string approved = fs->realRoot() + "\\" + name;
    EXPECT_EQ(Outcome(fs->openReal(approved + "\\secret.txt", GENERIC_READ)),
              "denied/路径超出工作区");
    EXPECT_EQ(Outcome(fs->openReal(approved, FILE_LIST_DIRECTORY)), "symlink/不支持访问符号链接");
    auto root = fs->List("/");
    ASSERT_TRUE(root.has_value());
    for (const auto& e : root->entries) {
      if (e.name == name) EXPECT_TRUE(e.is_symlink && !e.is_dir && e.size == 0);
    }
    EXPECT_EQ(Outcome(fs->List(ws)), "symlink/不支持访问符号链接");
    EXPECT_EQ(Outcome(fs->List(ws + "/")), "symlink/不支持访问符号链接");
    EXPECT_EQ(Outcome(fs->OpenRead(ws + "/secret.txt")), "denied/路径超出工作区");
    EXPECT_EQ(Upload(ws + "/planted.txt", "x"), "denied/路径超出工作区");
    EXPECT_EQ(Upload(ws, "x"), "symlink/不支持写入符号链接");
    EXPECT_EQ(Outcome(fs->Delete(ws + "/secret.txt", false)), "denied/路径超出工作区");
    if (name == "unix_out") {
      // Wine opens a Unix link as its target: the delete would reach
      // outside, and is refused; the link stays.
      EXPECT_EQ(Outcome(fs->Delete(ws, true)), "denied/路径超出工作区");
      EXPECT_TRUE(stdfs::exists(real / name));
    } else {
      EXPECT_EQ(Outcome(fs->Delete(ws, true)), "ok");
      EXPECT_FALSE(stdfs::exists(real / name));
    }
    EXPECT_EQ(Read(outside / "secret.txt"), "SECRET");
    EXPECT_FALSE(stdfs::exists(outside / "planted.txt"));
  }
  if (made.empty()) GTEST_SKIP() << "this platform lets us create no kind of link";
}

// Links that stay inside are followed on the way, but never into .git.
TEST_F(WindowsWorkspaceTest, LinksInsideAreFollowedButNotIntoGit) {
  std::string why;
  auto link = [&](const char* name, const stdfs::path& target) {
    return (CreateSymbolicLinkW((real / name).wstring().c_str(), target.wstring().c_str(),
                                SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2) &&
            GetFileAttributesW((real / name).wstring().c_str()) != INVALID_FILE_ATTRIBUTES) ||
           MakeUnixLink(real / name, target, &why);
  };
  if (!link("link_in", real / "a") || !link("link_git", real / ".git")) {
    GTEST_SKIP() << "no link can be made here: " << why;
  }
  auto rd = fs->OpenRead("/link_in/b.txt");
  ASSERT_TRUE(rd.has_value()) << Outcome(rd);
  EXPECT_EQ(ReadAll(rd->file.get()), "bee");
  rd->file.reset();
  EXPECT_EQ(Outcome(fs->OpenRead("/link_git/config")), "denied/平台目录不可访问");
  EXPECT_EQ(Upload("/link_git/hooks", "x"), "denied/平台目录不可访问");
  EXPECT_EQ(Outcome(fs->OpenRead("/link_in")), "symlink/不支持访问符号链接");
}

}  // namespace
}  // namespace pelorin::workspace
