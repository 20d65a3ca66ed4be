#include "base/text.h"

#include <gtest/gtest.h>

namespace pelorin::text {
namespace {

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0x\xC2\x85", "x"},                 // NBSP, NEL
      {"\xE3\x80\x80\xE2\x80\x83y\xE2\x80\xA8", "y"},  // ideographic, em space, line sep
      {"\xFFz ", "\xFFz"},                         // invalid bytes are not space
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(Text, CutsNeverSplitACharacter) {
  std::string s = "ab中文";  // 2 + 3 + 3 bytes
  EXPECT_EQ(CutBytes(s, 4), "ab");
  EXPECT_EQ(CutBytes(s, 5), "ab中");
  EXPECT_EQ(CutBytes(s, 100), s);
  EXPECT_EQ(CutRunes(s, 3), "ab中");
  EXPECT_EQ(RuneCount(s), 4u);
  EXPECT_EQ(CutRunes("a\xFF" "b", 2), "a\xFF");
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(ValidUTF8("héllo 中"));
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\x80"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << bad;
    EXPECT_TRUE(ValidUTF8(SanitizeUTF8(bad)));
  }
  EXPECT_EQ(SanitizeUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Text, FieldsAndCase) {
  auto f = Fields("  a\tbb\xC2\xA0 c ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[1], "bb");
  EXPECT_EQ(ToLower("ÀBC .GIT"), "àbc .git");
  EXPECT_TRUE(EqualFold(".GIT", ".git"));
  EXPECT_TRUE(EqualFold("\xE2\x84\xAA", "k"));  // Kelvin sign folds to k
  EXPECT_FALSE(EqualFold(".gitx", ".git"));
  EXPECT_TRUE(EqualFoldASCII("Content-TYPE", "content-type"));
  EXPECT_FALSE(EqualFoldASCII("\xE2\x84\xAA", "k"));  // only ASCII letters lose their case
  EXPECT_FALSE(EqualFoldASCII("[", "{"));               // '[' is not 'Z' + 1 folded
  EXPECT_FALSE(EqualFoldASCII(".git", ".gi"));
  EXPECT_TRUE(IsASCII("plain .git"));
  EXPECT_FALSE(IsASCII(".g\xC4\xB0t"));
  // Long texts are read a word at a time: a high byte anywhere counts.
  std::string long_text(100, 'a');
  EXPECT_TRUE(IsASCII(long_text));
  for (size_t at : {size_t{0}, size_t{7}, size_t{31}, size_t{32}, size_t{63}, size_t{95}, size_t{99}}) {
    std::string t = long_text;
    t[at] = '\x80';
    EXPECT_FALSE(IsASCII(t)) << at;
  }
}

}  // namespace
}  // namespace pelorin::text
