// The porcelain v2 parser of the "git_status" view.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git/porcelain.h"
#include "git/status.h"

namespace pelorin::git {
namespace {

using namespace std::string_literals;

std::string Slash(std::string_view p) { return "/" + std::string(p); }
std::string NoRevision(std::string_view, const std::string&) { return ""; }

std::string Describe(const GitChange& c) {
  std::string s = c.xy + " " + c.path;
  if (!c.original_path.empty()) s += " <- " + c.original_path;
  if (c.conflict) s += " conflict";
  return s;
}

std::vector<std::string> Describe(const GitStatus& st) {
  std::vector<std::string> out;
  for (const auto& c : st.changes) out.push_back(Describe(c));
  return out;
}

TEST(PorcelainV2, RecordsAndHeaders) {
  std::string out = "# branch.oid 1a2b3c4d5e6f\0"
      "# branch.head (detached)\0"
      "# branch.upstream origin/main\0"
      "# branch.ab +3 -12\0"
      "# stash 2\0"
      "1 .M N... 100644 100644 100644 abc abc dir/with space.txt\0"
      "2 R. N... 100644 100644 100644 abc abc R100 new name.txt\0old name.txt\0"
      "u UU N... 100644 100644 100644 100644 a b c conflicted.txt\0"
      "? untracked file\0"
      "! ignored.txt\0"
      "x unknown\0"
      "1 .M short\0"s;
  auto r = ParsePorcelainV2(out, Slash, "/new name.txt",
                            [](std::string_view rec, const std::string&) {
                              return "rev:" + std::string(rec.substr(0, 4));
                            });
  EXPECT_EQ(r.head_id, "1a2b3c4d5e6f");
  EXPECT_EQ(r.status.branch, "(detached)");
  EXPECT_EQ(BranchDisplayName(r.status.branch, r.head_id), "HEAD · 1a2b3c4d");
  EXPECT_EQ(BranchDisplayName("(detached)", "abc"), "HEAD · abc");
  EXPECT_EQ(BranchDisplayName("main", "abc"), "main");
  EXPECT_EQ(r.status.ahead, 3);
  EXPECT_EQ(r.status.behind, 12);
  std::vector<std::string> want = {".M /dir/with space.txt", "R. /new name.txt <- /old name.txt",
                                   "UU /conflicted.txt conflict", "?? /untracked file"};
  EXPECT_EQ(Describe(r.status), want);
  ASSERT_EQ(r.status.changes.size(), 4u);
  EXPECT_EQ(r.status.changes[1].revision, "rev:2 R.");
  EXPECT_EQ(r.status.changes[0].revision, "");
  EXPECT_FALSE(r.status.truncated);
}

TEST(PorcelainV2, CutAndOddInput) {
  struct Case {
    std::string output;
    std::vector<std::string> want;
    int64_t ahead, behind;
  };
  const Case cases[] = {
      // A record cut by the output cap is not used.
      {"? a\0? b"s, {"?? /a"}, 0, 0},
      // A rename whose source was cut off is dropped.
      {"2 R. N... 1 1 1 a a R100 new\0"s, {}, 0, 0},
      // An empty record ends the output.
      {"? a\0\0? b\0"s, {"?? /a"}, 0, 0},
      // A source that cannot be shown turns the rename into an addition.
      {"2 R. N... 1 1 1 a a R100 new\0:bad\0"s, {"A. /new"}, 0, 0},
      // Paths that cannot be shown are left out.
      {"? :hidden\0? ok\0"s, {"?? /ok"}, 0, 0},
      {"# branch.ab +5 -x\0"s, {}, 5, 0},
      {"# branch.ab +99999999999999999999 -1\0"s, {}, 0, 0},
      {"# branch.ab\0#\0#x y\0"s, {}, 0, 0},
  };
  auto translate = [](std::string_view p) {
    return p.find(':') != std::string_view::npos ? std::string() : Slash(p);
  };
  for (const auto& c : cases) {
    auto r = ParsePorcelainV2(c.output, translate, "", NoRevision);
    EXPECT_EQ(Describe(r.status), c.want) << c.output;
    EXPECT_EQ(r.status.ahead, c.ahead) << c.output;
    EXPECT_EQ(r.status.behind, c.behind) << c.output;
  }
}

TEST(PorcelainV2, PathBytesLimit) {
  // 3 paths of ~400 KiB: the third passes 1 MiB and ends the list.
  std::string name(400 << 10, 'n');
  std::string out;
  for (char c : std::string("abc")) out += "? " + std::string(1, c) + name + std::string(1, '\0');
  auto r = ParsePorcelainV2(out, Slash, "", NoRevision);
  EXPECT_EQ(r.status.changes.size(), 2u);
  EXPECT_TRUE(r.status.truncated);
}

}  // namespace
}  // namespace pelorin::git
