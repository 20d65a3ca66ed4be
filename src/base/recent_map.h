#pragma once
// A map that keeps at most `capacity` entries, forgetting the least recently
// put first: for per-turn bookkeeping of entries that may never be taken back
// (tool calls that get no result), which must not grow with the turn.
// Putting a key again replaces its value and makes it the newest.
//
// Thread-safety: none; callers guard it.
#include <cstddef>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace pelorin {

template <typename V>
class RecentMap {
 public:
  explicit RecentMap(size_t capacity) : capacity_(capacity) {}

  // Returns whether an older entry was forgotten to make room.
  bool Put(const std::string& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.end(), order_, it->second);
      return false;
    }
    if (capacity_ == 0) return true;
    bool forgot = false;
    if (index_.size() >= capacity_) {
      index_.erase(order_.front().first);
      order_.pop_front();
      forgot = true;
    }
    order_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(order_.end()));
    return forgot;
  }

  // Removes the entry and gives its value, if there is one.
  std::optional<V> Take(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    V value = std::move(it->second->second);
    order_.erase(it->second);
    index_.erase(it);
    return value;
  }

  // Forgets everything and gives the memory of the index back.
  void Clear() {
    decltype(index_)().swap(index_);
    order_.clear();
  }

  size_t Size() const { return index_.size(); }
  bool Empty() const { return index_.empty(); }
  // Entries oldest first, as (key, value) pairs.
  auto begin() const { return order_.begin(); }
  auto end() const { return order_.end(); }

 private:
  size_t capacity_;
  std::list<std::pair<std::string, V>> order_;  // oldest first
  std::unordered_map<std::string, typename decltype(order_)::iterator> index_;
};

}  // namespace pelorin
