// The parser of "git diff-tree --raw --numstat -z" output of the commit detail.

#include <gtest/gtest.h>

#include <string>

#include "git/history_difftree.h"

namespace pelorin::git {
namespace {

using namespace std::string_literals;

TEST(DiffTreeParser, RawThenNumstat) {
  std::string out = ":100644 100644 aaa bbb M\0a.txt\0"
      ":000000 100644 000 ccc A\0bin.dat\0"
      ":100644 100644 ddd ddd R087\0old name\0new name\0"
      "3\t1\ta.txt\0"
      "-\t-\tbin.dat\0"
      "2\t0\t\0old name\0new name\0"s;
  auto files = ParseDiffTreeRawNumstat(out);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].status, "M");
  EXPECT_EQ((*files)[0].added, "3");
  EXPECT_EQ((*files)[0].path, "a.txt");
  EXPECT_EQ((*files)[1].added, "-");
  EXPECT_EQ((*files)[2].status, "R");
  EXPECT_EQ((*files)[2].source, "old name");
  EXPECT_EQ((*files)[2].path, "new name");
  const std::string bad[] = {
      ":100644 M\0a\0"s,             // numstat missing
      ":100644 100644 a b R\0x\0"s,  // rename without destination
      ":nospace\0a\0""1\t1\ta\0"s,
      ":1 1 a b M\0a\0""1\t1a\0"s,     // one tab only
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseDiffTreeRawNumstat(b).has_value()) << b;
  EXPECT_TRUE(ParseDiffTreeRawNumstat("")->empty());
}

}  // namespace
}  // namespace pelorin::git
