#pragma once
// A map that keeps at most `capacity` entries, forgetting the least recently
// put first: for per-turn bookkeeping of entries that may never be taken back
// (tool calls that get no result), which must not grow with the turn.
// Putting a key again replaces its value and makes it the newest. Once full,
// a new entry takes over the memory of the one it forgets, so a turn whose
// calls keep going unanswered allocates nothing per call.
//
// Thread-safety: none; callers guard it.
#include <cstddef>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace pelorin {

template <typename V>
class RecentMap {
 public:
  explicit RecentMap(size_t capacity) : capacity_(capacity) {}
  RecentMap(const RecentMap&) = delete;  // the index points into the entries
  RecentMap& operator=(const RecentMap&) = delete;

  // Returns whether an older entry was forgotten to make room.
  bool Put(const std::string& key, V value) {
    if (auto it = index_.find(std::string_view(key)); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.end(), order_, it->second);
      return false;
    }
    if (capacity_ == 0) return true;
    if (index_.size() >= capacity_) {
      // The oldest entry and its index node become the new entry's.
      auto oldest = order_.begin();
      auto node = index_.extract(std::string_view(oldest->first));
      order_.splice(order_.end(), order_, oldest);
      oldest->first = key;
      oldest->second = std::move(value);
      node.key() = std::string_view(oldest->first);
      node.mapped() = oldest;
      index_.insert(std::move(node));
      return true;
    }
    order_.emplace_back(key, std::move(value));
    index_.emplace(std::string_view(order_.back().first), std::prev(order_.end()));
    return false;
  }

  // Removes the entry and gives its value, if there is one.
  std::optional<V> Take(const std::string& key) {
    auto it = index_.find(std::string_view(key));
    if (it == index_.end()) return std::nullopt;
    auto entry = it->second;
    index_.erase(it);
    V value = std::move(entry->second);
    order_.erase(entry);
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
  // Keys are views of the entries' own keys (list nodes do not move).
  std::unordered_map<std::string_view, typename decltype(order_)::iterator> index_;
};

}  // namespace pelorin
