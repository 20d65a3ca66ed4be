#include "base/recent_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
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

// Random puts, puts again, takes and clears on a few keys against a plain
// list kept oldest first: every answer, and the order after each step, agree
// (entries pushed back into their home slots after a take included).
TEST(RecentMap, AgreesWithAPlainListThroughRandomUse) {
  std::mt19937 rng(26);
  for (size_t capacity : {size_t{1}, size_t{5}, size_t{64}}) {
    RecentMap<int> m(capacity);
    std::list<std::pair<std::string, int>> model;
    auto inModel = [&](const std::string& k) {
      return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == k; });
    };
    for (int step = 0; step < 20000; ++step) {
      std::string key = (rng() % 2 ? "k" : std::string(20, 'x')) + std::to_string(rng() % (capacity * 3));
      int op = static_cast<int>(rng() % 100);
      SCOPED_TRACE(::testing::Message() << "capacity " << capacity << " step " << step << " key " << key);
      if (op < 55) {
        bool forgot = false;
        if (auto it = inModel(key); it != model.end()) {
          model.erase(it);
        } else if (model.size() >= capacity) {
          model.pop_front();
          forgot = true;
        }
        model.emplace_back(key, step);
        ASSERT_EQ(m.Put(key, step), forgot);
      } else if (op < 99) {
        std::optional<int> want;
        if (auto it = inModel(key); it != model.end()) {
          want = it->second;
          model.erase(it);
        }
        ASSERT_EQ(m.Take(key), want);
      } else {
        m.Clear();
        model.clear();
      }
      ASSERT_EQ(m.Size(), model.size());
      std::vector<std::string> want;
      for (const auto& [k, v] : model) want.push_back(k + "=" + std::to_string(v));
      ASSERT_EQ(keys(m), want);
    }
  }
}

}  // namespace
}  // namespace pelorin
