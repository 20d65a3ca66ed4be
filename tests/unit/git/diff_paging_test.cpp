// The paging algorithm of diff snapshots on in-memory input: page limits,
// line and character boundaries, the new-file header, and the spool file.

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <thread>

#include "git/test_support.h"
#include "git/diff_snapshot.h"
#include "git/diff_store.h"

namespace pelorin::git {
namespace {

using namespace std::string_literals;

using testing::TempDir;
namespace stdfs = std::filesystem;

// Hands out the text in pieces of an awkward size.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string s, size_t piece = 7777) : s_(std::move(s)), piece_(piece) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, piece_, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t piece_;
  size_t pos_ = 0;
};

size_t Lines(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

struct Paged {
  std::vector<std::string> pages;
  GitDiff first;
};

// Captures the input and reads every page back, checking the page limits.
Paged CaptureAll(const std::string& input, bool new_file, const std::string& spool_dir) {
  gitDiffSnapshot snap;
  snap.id = "SNAP";
  snap.spool_dir = spool_dir;
  StringSource src(input);
  auto first = snap.capture(Context::Background(), src, new_file);
  EXPECT_TRUE(first.has_value()) << first.error().message();
  Paged out;
  if (!first) return out;
  out.first = *first;
  out.pages.push_back(first->patch);
  std::string cursor = first->next_cursor;
  for (size_t n = 1; !cursor.empty(); ++n) {
    EXPECT_EQ(cursor, "SNAP:" + std::to_string(n));
    auto p = snap.page(n);
    EXPECT_TRUE(p.has_value());
    if (!p) break;
    out.pages.push_back(p->patch);
    cursor = p->next_cursor;
  }
  for (size_t i = 0; i < out.pages.size(); ++i) {
    const std::string& p = out.pages[i];
    EXPECT_LE(p.size(), kDiffPageBytes) << "page " << i;
    EXPECT_LE(Lines(p), kDiffPageLines) << "page " << i;
    EXPECT_TRUE(text::ValidUTF8(p)) << "page " << i << " cut inside a character";
  }
  return out;
}

std::string Repeat(std::string_view unit, size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

std::string Numbered(size_t n, size_t width) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    std::string line = std::to_string(i);
    line.resize(width - 1, 'x');
    s += line + "\n";
  }
  return s;
}

std::string AddedFile(const std::string& content, size_t lines) {
  std::string body;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    size_t end = nl == std::string::npos ? content.size() : nl + 1;
    body += "+" + content.substr(pos, end - pos);
    pos = end;
  }
  if (!content.empty() && content.back() != '\n') body += "\n\\ No newline at end of file\n";
  return "@@ -0,0 +1," + std::to_string(lines) + " @@\n" + body;
}

TEST(DiffPaging, PagesJoinToTheWholeInput) {
  TempDir spool;
  struct Case {
    const char* name;
    std::string input;
    bool new_file;
    size_t pages;
    std::string whole;  // empty: the input itself
  };
  const Case cases[] = {
      {"three lines", "a\nb\nc\n", false, 1, ""},
      {"2500 lines", Numbered(2500, 10), false, 3, ""},
      {"1000 lines exactly", Numbered(1000, 10), false, 1, ""},
      {"pages cut by bytes between lines", Numbered(800, 1000), false, 4, ""},
      {"a 600,000-byte line of 3-byte characters",
       "+" + Repeat("中", 200000) + "\n", false, 3, ""},
      // The long line does not fit behind the first lines, so it starts page 1.
      {"a long line crossing the window", Numbered(3, 10) + Repeat("é", 300001) + "\nend\n",
       false, 4, ""},
      {"no final newline", "a\nb", false, 1, ""},
      // The spool takes whole blocks of a page limit's size: these pages
      // straddle their boundaries.
      {"pages of an odd size over many spool blocks", Numbered(12001, 97), false, 13, ""},
      {"new file of odd-sized pages over many spool blocks", Numbered(5000, 131), true, 6,
       AddedFile(Numbered(5000, 131), 5000)},
      {"new file of three lines", "a\nb\nc\n", true, 1, AddedFile("a\nb\nc\n", 3)},
      {"new file without final newline", "x", true, 1, AddedFile("x", 1)},
      {"new file of 1000 lines: the header takes a line", Numbered(1000, 10), true, 2,
       AddedFile(Numbered(1000, 10), 1000)},
      {"new file with a page-sized line", Repeat("a", 262144) + "\n", true, 2,
       AddedFile(Repeat("a", 262144) + "\n", 1)},
      {"new file ending mid-line on a full page", Numbered(999, 10) + "tail", true, 2,
       AddedFile(Numbered(999, 10) + "tail", 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CaptureAll(c.input, c.new_file, spool.path());
    std::string joined;
    for (const auto& p : got.pages) joined += p;
    EXPECT_EQ(got.pages.size(), c.pages);
    EXPECT_EQ(joined, c.whole.empty() ? c.input : c.whole);
    EXPECT_FALSE(got.first.binary);
  }
}

TEST(DiffPaging, LineBreaksArePreferred) {
  TempDir spool;
  // 1000-byte lines: every page but the last is filled with whole lines.
  auto got = CaptureAll(Numbered(800, 1000), false, spool.path());
  ASSERT_GE(got.pages.size(), 2u);
  for (size_t i = 0; i + 1 < got.pages.size(); ++i) {
    EXPECT_EQ(got.pages[i].size(), 262u * 1000u) << i;
    EXPECT_EQ(got.pages[i].back(), '\n');
  }
}

TEST(DiffPaging, BinaryAndSpecialResults) {
  TempDir spool;
  struct Case {
    const char* name;
    std::string input;
    bool new_file;
    bool binary;
    std::string patch;
  };
  const Case cases[] = {
      {"binary marker line", "diff --git a/x b/x\nBinary files a/x and b/x differ\n", false, true,
       ""},
      {"marker inside a line is text", "+ Binary files here\n", false, false,
       "+ Binary files here\n"},
      {"marker in a new file's content is text", "Binary files a and b\n", true, false,
       "@@ -0,0 +1,1 @@\n+Binary files a and b\n"},
      {"NUL byte", "a\0b\n"s, true, true, ""},
      {"Latin-1 text", "caf\xE9\n", false, true, ""},
      {"GBK text", "\xC4\xE3\xBA\xC3\n", true, true, ""},
      {"empty new file", "", true, false, "新建空文件"},
      {"empty diff", "", false, false, ""},
      {"NUL after the first page", Numbered(1500, 10) + "\0"s, false, true, ""},
  };
  for (const auto& c : cases) {
    gitDiffSnapshot snap;
    snap.spool_dir = spool.path();
    StringSource src(c.input);
    auto r = snap.capture(Context::Background(), src, c.new_file);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->binary, c.binary) << c.name;
    EXPECT_EQ(r->patch, c.patch) << c.name;
    EXPECT_EQ(r->next_cursor, "") << c.name;
  }
}

TEST(DiffPaging, CanceledCaptureFails) {
  TempDir spool;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  gitDiffSnapshot snap;
  snap.spool_dir = spool.path();
  StringSource src("a\n");
  auto r = snap.capture(ctx, src, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::Canceled));
}

#ifndef _WIN32
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// Spool files this process holds open after unlinking them (the directory is
// not needed: unlinked files have none).
int OpenDeletedSpoolFiles(const std::string& /*spool_dir*/) {
  int n = 0;
  for (const auto& e : stdfs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = stdfs::read_symlink(e.path(), ec).string();
    if (target.find(kDiffSpoolPrefix) != std::string::npos &&
        target.find("(deleted)") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

TEST(DiffPaging, SpoolFileIsUnlinkedAtCreation) {
  TempDir spool;
  int before = OpenDeletedSpoolFiles(spool.path());
  {
    gitDiffSnapshot snap;
    snap.spool_dir = spool.path();
    StringSource src(Numbered(2500, 10));
    auto r = snap.capture(Context::Background(), src, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->next_cursor.empty());
    EXPECT_TRUE(DirEntries(spool.path()).empty());
    EXPECT_EQ(OpenDeletedSpoolFiles(spool.path()), before + 1);
    snap.close();
    EXPECT_EQ(OpenDeletedSpoolFiles(spool.path()), before);
  }
  gitDiffSnapshot bad;
  bad.spool_dir = spool / "missing";
  StringSource src(Numbered(2500, 10));
  auto r = bad.capture(Context::Background(), src, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "无法创建差异快照，请检查临时目录");
}

// A page is read in place behind page 0's header: a spool file that ends
// inside a page fails that page and every later one, while the pages before
// it still read whole, header included.
TEST(DiffPaging, SpoolCutShortFailsOnlyThePagesBeyondIt) {
  TempDir spool;
  gitDiffSnapshot snap;
  snap.spool_dir = spool.path();
  StringSource src(Numbered(2500, 10));
  auto first = snap.capture(Context::Background(), src, true);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(snap.pageCount(), 3u);
  auto second = snap.page(1);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(first->patch.rfind(snap.header, 0), 0u);
  const off_t kept = static_cast<off_t>(first->patch.size() - snap.header.size() +
                                        second->patch.size() - 1);
  int cut = 0;
  for (const auto& e : stdfs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (stdfs::read_symlink(e.path(), ec).string().find(kDiffSpoolPrefix) == std::string::npos) {
      continue;
    }
    platform::UniqueFd fd(::open(e.path().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), kept), 0);
    ++cut;
  }
  ASSERT_EQ(cut, 1);
  auto again = snap.page(0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->patch, first->patch);
  EXPECT_EQ(again->next_cursor, first->next_cursor);
  for (size_t n : {1, 2}) {
    auto r = snap.page(n);
    ASSERT_FALSE(r.has_value()) << "page " << n;
    EXPECT_EQ(r.error().code() + " / " + r.error().message(), "io_error / 读取差异快照失败，请重试")
        << "page " << n;
  }
}
#else
// Open spool files stay in their directory on Windows until closed: those in
// the test's own spool directory (tests running at the same time in other
// processes share the temporary directory).
int OpenDeletedSpoolFiles(const std::string& spool_dir) {
  int n = 0;
  for (const auto& e : stdfs::directory_iterator(spool_dir)) {
    if (e.path().filename().string().rfind(kDiffSpoolPrefix, 0) == 0) ++n;
  }
  return n;
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Windows keeps an open file in its directory: the spool is delete-on-close
// and goes with its handle.
TEST(DiffPaging, SpoolFileGoesWithItsHandle) {
  TempDir spool;
  {
    gitDiffSnapshot snap;
    snap.spool_dir = spool.path();
    StringSource src(Numbered(2500, 10));
    auto r = snap.capture(Context::Background(), src, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->next_cursor.empty());
    auto names = DirEntries(spool.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind(kDiffSpoolPrefix, 0), 0u);
    auto p = snap.page(1);
    ASSERT_TRUE(p.has_value());
    snap.close();
    EXPECT_TRUE(DirEntries(spool.path()).empty());
  }
  gitDiffSnapshot bad;
  bad.spool_dir = spool / "missing";
  StringSource src(Numbered(2500, 10));
  auto r = bad.capture(Context::Background(), src, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "无法创建差异快照，请检查临时目录");
}
#endif

// A reader that pages a fixed text, counting its calls.
DiffReader TextReader(std::string text, int* calls = nullptr) {
  return [text, calls](const Context& ctx, gitDiffSnapshot& s) {
    if (calls) ++*calls;
    StringSource src(text);
    return s.capture(ctx, src, false);
  };
}

GitRequest DiffRequest(std::string path, std::string cursor = "", std::string mode = "all") {
  GitRequest r;
  r.type = "git_diff";
  r.path = std::move(path);
  r.mode = std::move(mode);
  r.cursor = std::move(cursor);
  return r;
}

std::string Code(const Result<GitDiff>& r) {
  if (r) return "ok";
  return r.error().code() + " / " + r.error().message();
}

TEST(DiffSnapshots, CursorTable) {
  TempDir spool;
  GitDiffSnapshots store;
  store.SetSpoolDir(spool.path());
  auto first = store.diffPage(Context::Background(), TextReader(Numbered(2500, 10)),
                              DiffRequest("/a.txt"));
  ASSERT_TRUE(first.has_value());
  std::string id = first->next_cursor.substr(0, first->next_cursor.find(':'));
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(first->next_cursor, id + ":1");
  EXPECT_EQ(store.Retained(), 1u);
  struct Case {
    std::string cursor;
    std::string path;
    std::string mode;
    std::string want;
  };
  const Case cases[] = {
      {id + ":1", "/a.txt", "all", "ok"},
      {id + ":2", "/a.txt", "all", "ok"},
      {id + ":3", "/a.txt", "all", "invalid_path / Git 差异页码超出范围"},
      {id + ":0", "/a.txt", "all", "invalid_path / Git 差异游标不合法"},
      {id + ":-1", "/a.txt", "all", "invalid_path / Git 差异游标不合法"},
      {id + ":x", "/a.txt", "all", "invalid_path / Git 差异游标不合法"},
      {id + ":1x", "/a.txt", "all", "invalid_path / Git 差异游标不合法"},
      {id, "/a.txt", "all", "invalid_path / Git 差异游标不合法"},
      {":1", "/a.txt", "all", "invalid_path / Git 差异游标不合法"},
      {"OTHERID:1", "/a.txt", "all", "diff_expired / 差异快照已失效，请重新加载"},
      {id + ":1", "/b.txt", "all", "diff_expired / 差异快照已失效，请重新加载"},
      {id + ":1", "/a.txt", "staged", "diff_expired / 差异快照已失效，请重新加载"},
  };
  for (const auto& c : cases) {
    auto r = store.diffPage(Context::Background(), TextReader("unused\n"),
                            DiffRequest(c.path, c.cursor, c.mode));
    EXPECT_EQ(Code(r), c.want) << c.cursor << " " << c.path << " " << c.mode;
  }
  auto last =
      store.diffPage(Context::Background(), TextReader(""), DiffRequest("/a.txt", id + ":2"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->next_cursor, "");
  EXPECT_EQ(Lines(last->patch), 500u);
}

TEST(DiffSnapshots, OnePageIsNotRetainedAndFailuresLeaveNothing) {
  TempDir spool;
  GitDiffSnapshots store;
  store.SetSpoolDir(spool.path());
  auto one = store.diffPage(Context::Background(), TextReader("a\n"), DiffRequest("/a"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->next_cursor, "");
  EXPECT_EQ(store.Retained(), 0u);
  DiffReader failing = [](const Context& ctx, gitDiffSnapshot& s) -> Result<GitDiff> {
    StringSource src(Numbered(1500, 10));
    auto r = s.capture(ctx, src, false);  // spools a page, then fails
    EXPECT_TRUE(r.has_value());
    return Fail(Error::Workspace("io_error", "读取 Git 差异失败，请刷新工作区"));
  };
  int before = OpenDeletedSpoolFiles(spool.path());
  auto r = store.diffPage(Context::Background(), failing, DiffRequest("/a"));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(store.Retained(), 0u);
  EXPECT_EQ(OpenDeletedSpoolFiles(spool.path()), before);
}

TEST(DiffSnapshots, EvictionExpiryAndCloseAll) {
  TempDir spool;
  GitDiffSnapshots store;
  store.SetSpoolDir(spool.path());
  auto open = [&](const std::string& path) {
    auto r = store.diffPage(Context::Background(), TextReader(Numbered(1500, 10)),
                            DiffRequest(path));
    EXPECT_TRUE(r.has_value());
    return r ? r->next_cursor : "";
  };
  auto read = [&](const std::string& path, const std::string& cursor) {
    return Code(store.diffPage(Context::Background(), TextReader(""), DiffRequest(path, cursor)));
  };
  std::string oldest = open("/0");
  std::string second = open("/1");
  for (int i = 2; i < 8; ++i) open("/" + std::to_string(i));
  EXPECT_EQ(store.Retained(), 8u);
  EXPECT_EQ(read("/0", oldest), "ok");  // now the most recently used
  open("/8");                           // pushes out /1, the least recently used
  EXPECT_EQ(store.Retained(), 8u);
  EXPECT_EQ(read("/1", second), "diff_expired / 差异快照已失效，请重新加载");
  EXPECT_EQ(read("/0", oldest), "ok");

  // A read renews the lifetime; a snapshot unused for the whole of it goes.
  Clock::time_point before = Clock::now();
  EXPECT_EQ(read("/0", oldest), "ok");
  store.Expire(before + kDiffSnapshotTTL - std::chrono::milliseconds(1));
  EXPECT_EQ(read("/0", oldest), "ok");
  store.Expire(Clock::now() + kDiffSnapshotTTL);
  EXPECT_EQ(store.Retained(), 0u);
  EXPECT_EQ(read("/0", oldest), "diff_expired / 差异快照已失效，请重新加载");

  std::string again = open("/9");
  store.CloseAll();
  EXPECT_EQ(read("/9", again), "diff_expired / 差异快照已失效，请重新加载");
}

TEST(DiffSnapshots, ExpiryTimerRemovesUnusedSnapshots) {
  TempDir spool;
  GitDiffSnapshots store(std::chrono::milliseconds(50));
  store.SetSpoolDir(spool.path());
  auto r = store.diffPage(Context::Background(), TextReader(Numbered(1500, 10)), DiffRequest("/a"));
  ASSERT_TRUE(r.has_value());
  for (int i = 0; i < 500 && store.Retained() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(store.Retained(), 0u);
}

TEST(DiffSnapshots, DeadlinePassingDuringCaptureRetainsNothing) {
  TempDir spool;
  GitDiffSnapshots store;
  store.SetSpoolDir(spool.path());
  auto [ctx, cancel] = WithCancel(Context::Background());
  DiffReader reader = [&cancel = cancel](const Context& c, gitDiffSnapshot& s) {
    StringSource src(Numbered(1500, 10));
    auto r = s.capture(c, src, false);
    cancel();
    return r;
  };
  auto r = store.diffPage(ctx, reader, DiffRequest("/a"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::Canceled));
  EXPECT_EQ(store.Retained(), 0u);
}

// Three diffs of a 300 MB file held 909 MB of spool: a snapshot's spool and
// a store's are bounded, a capture short of room closes the least recently
// used snapshots, and smaller diffs page as before.
TEST(DiffSnapshots, SpoolIsBoundedPerSnapshotAndPerStore) {
  TempDir spool;
  GitDiffSnapshots store;
  store.SetSpoolDir(spool.path());
  const int64_t page = static_cast<int64_t>(kDiffPageBytes);
  store.SetSpoolLimits(4 * page, 6 * page);
  // About 262,000 bytes per 1000-line page.
  auto pages = [](int n) { return Numbered(1000 * n - 1, 250); };
  const std::string too_large = "io_error / "s + kDiffTooLarge;

  int before = OpenDeletedSpoolFiles(spool.path());
  EXPECT_EQ(Code(store.diffPage(Context::Background(), TextReader(pages(5)), DiffRequest("/big"))),
            too_large);
  EXPECT_EQ(store.SpoolBytes(), 0);
  EXPECT_EQ(OpenDeletedSpoolFiles(spool.path()), before);

  auto a = store.diffPage(Context::Background(), TextReader(pages(3)), DiffRequest("/a"));
  auto b = store.diffPage(Context::Background(), TextReader(pages(3)), DiffRequest("/b"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(store.Retained(), 2u);
  EXPECT_LE(store.SpoolBytes(), 6 * page);
  // No room left: /a, the least recently used, makes room for /c.
  auto c = store.diffPage(Context::Background(), TextReader(pages(2)), DiffRequest("/c"));
  ASSERT_TRUE(c.has_value()) << Code(c);
  EXPECT_EQ(Code(store.diffPage(Context::Background(), TextReader(""),
                                DiffRequest("/a", a->next_cursor))),
            "diff_expired / 差异快照已失效，请重新加载");
  auto b2 =
      store.diffPage(Context::Background(), TextReader(""), DiffRequest("/b", b->next_cursor));
  ASSERT_TRUE(b2.has_value()) << Code(b2);
  EXPECT_EQ(Lines(b2->patch), kDiffPageLines);
  EXPECT_EQ(store.Retained(), 2u);
  EXPECT_LE(store.SpoolBytes(), 6 * page);
  store.CloseAll();
  EXPECT_EQ(store.SpoolBytes(), 0);
  EXPECT_EQ(OpenDeletedSpoolFiles(spool.path()), before);
}

}  // namespace
}  // namespace pelorin::git
