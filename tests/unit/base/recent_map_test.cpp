#include "base/recent_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelorin {
namespace {

std::vector<std::string> keys(const RecentMap<int>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k + "=" + std::to_string(v));
  return out;
}

TEST(RecentMap, ForgetsTheLeastRecentlyPutFirst) {
  RecentMap<int> m(3);
  EXPECT_FALSE(m.Put("a", 1));
  EXPECT_FALSE(m.Put("b", 2));
  EXPECT_FALSE(m.Put("c", 3));
  EXPECT_FALSE(m.Put("a", 4)) << "put again: replaced and newest, nothing forgotten";
  EXPECT_TRUE(m.Put("d", 5)) << "b is the oldest now";
  EXPECT_EQ(keys(m), (std::vector<std::string>{"c=3", "a=4", "d=5"}));
  EXPECT_EQ(m.Take("b"), std::nullopt);
  EXPECT_EQ(m.Take("a"), 4);
  EXPECT_EQ(m.Take("a"), std::nullopt);
  EXPECT_FALSE(m.Put("e", 6)) << "a taken back left room";
  EXPECT_EQ(keys(m), (std::vector<std::string>{"c=3", "d=5", "e=6"}));
  m.Clear();
  EXPECT_TRUE(m.Empty());
  EXPECT_FALSE(m.Put("c", 7));
  EXPECT_EQ(keys(m), std::vector<std::string>{"c=7"});

  RecentMap<int> none(0);
  EXPECT_TRUE(none.Put("x", 1));
  EXPECT_EQ(none.Size(), 0u);
}

}  // namespace
}  // namespace pelorin
