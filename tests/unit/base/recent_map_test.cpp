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

namespace pelorin {
namespace {

// A full map reuses the forgotten entry for the new one: keys of every
// length (within and beyond the string's inline room) must still be found
// under their own value, and only the newest `capacity` stay.
TEST(RecentMap, FullMapKeepsFindingKeysThroughReusedEntries) {
  for (std::string prefix : {std::string("k"), std::string(40, 'x')}) {
    RecentMap<int> m(3);
    for (int i = 0; i < 50; ++i) m.Put(prefix + std::to_string(i), i);
    EXPECT_EQ(m.Size(), 3u);
    EXPECT_FALSE(m.Put(prefix + "48", 480)) << "an entry that took over another's memory is found again";
    EXPECT_TRUE(m.Put(prefix + "50", 50));
    std::vector<std::string> want = {prefix + "49=49", prefix + "48=480", prefix + "50=50"};
    EXPECT_EQ(keys(m), want) << prefix;
    for (int i = 0; i < 48; ++i) EXPECT_EQ(m.Take(prefix + std::to_string(i)), std::nullopt) << prefix << i;
    EXPECT_EQ(m.Take(prefix + "49"), 49);
    EXPECT_EQ(m.Take(prefix + "50"), 50);
    EXPECT_EQ(m.Take(prefix + "48"), 480);
    EXPECT_TRUE(m.Empty());
  }
}

}  // namespace
}  // namespace pelorin
