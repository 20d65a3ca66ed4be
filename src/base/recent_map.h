#pragma once
// A map that keeps at most `capacity` entries, forgetting the least recently
// put first: for per-turn bookkeeping of entries that may never be taken back
// (tool calls that get no result), which must not grow with the turn.
// Putting a key again replaces its value and makes it the newest.
// The entries live in one array, linked oldest to newest, and an open-
// addressed table of their indices finds them: a put or take costs one hash
// and a probe of adjacent slots, and a full map's new entry takes over the
// room of the one it forgets, so a busy turn allocates nothing per call.
//
// Thread-safety: none; callers guard it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin {

template <typename V>
class RecentMap {
  static constexpr uint32_t kNil = UINT32_MAX;
  struct Entry {
    std::string key;
    V value{};
    size_t hash = 0;
    uint32_t prev = kNil, next = kNil;  // older, newer; `next` links free entries too
  };

 public:
  explicit RecentMap(size_t capacity) : capacity_(capacity) {}

  // Returns whether an older entry was forgotten to make room.
  bool Put(const std::string& key, V value) {
    const size_t h = std::hash<std::string_view>{}(key);
    if (size_t slot = find(key, h); slot != kNone) {
      uint32_t e = table_[slot] - 1;
      entries_[e].value = std::move(value);
      unlink(e);
      linkNewest(e);
      return false;
    }
    if (capacity_ == 0) return true;
    bool forgot = false;
    uint32_t e;
    if (size_ >= capacity_) {
      // The oldest entry's room becomes the new entry's.
      e = oldest_;
      eraseSlot(find(entries_[e].key, entries_[e].hash));
      unlink(e);
      --size_;
      forgot = true;
    } else if (free_ != kNil) {
      e = free_;
      free_ = entries_[e].next;
    } else {
      e = static_cast<uint32_t>(entries_.size());
      entries_.emplace_back();
    }
    if ((size_ + 1) * 2 > table_.size()) grow();
    Entry& entry = entries_[e];
    entry.key = key;
    entry.value = std::move(value);
    entry.hash = h;
    linkNewest(e);
    place(e);
    ++size_;
    return forgot;
  }

  // Removes the entry and gives its value, if there is one.
  std::optional<V> Take(const std::string& key) {
    size_t slot = find(key, std::hash<std::string_view>{}(key));
    if (slot == kNone) return std::nullopt;
    uint32_t e = table_[slot] - 1;
    eraseSlot(slot);
    unlink(e);
    --size_;
    V value = std::move(entries_[e].value);
    entries_[e].value = V{};
    entries_[e].next = free_;
    free_ = e;
    return value;
  }

  // Forgets everything and gives the memory back.
  void Clear() {
    std::vector<Entry>().swap(entries_);
    std::vector<uint32_t>().swap(table_);
    size_ = 0;
    oldest_ = newest_ = free_ = kNil;
  }

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  // Entries oldest first, as (key, value) pairs.
  class const_iterator {
   public:
    std::pair<const std::string&, const V&> operator*() const {
      return {(*entries_)[at_].key, (*entries_)[at_].value};
    }
    const_iterator& operator++() {
      at_ = (*entries_)[at_].next;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    friend class RecentMap;
    const_iterator(const std::vector<Entry>* entries, uint32_t at) : entries_(entries), at_(at) {}
    const std::vector<Entry>* entries_;
    uint32_t at_;
  };
  const_iterator begin() const { return {&entries_, oldest_}; }
  const_iterator end() const { return {&entries_, kNil}; }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  size_t mask() const { return table_.size() - 1; }

  // The table slot holding `key`, or kNone.
  size_t find(const std::string& key, size_t h) const {
    if (table_.empty()) return kNone;
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      uint32_t slot = table_[i];
      if (slot == 0) return kNone;
      const Entry& e = entries_[slot - 1];
      if (e.hash == h && e.key == key) return i;
    }
  }
  // Puts entry `e` in the first free slot from its hash on.
  void place(uint32_t e) {
    size_t i = entries_[e].hash & mask();
    while (table_[i] != 0) i = (i + 1) & mask();
    table_[i] = e + 1;
  }
  // Empties a slot, moving later entries of its run back so that every entry
  // stays reachable from its home slot.
  void eraseSlot(size_t i) {
    for (size_t j = (i + 1) & mask(); table_[j] != 0; j = (j + 1) & mask()) {
      size_t home = entries_[table_[j] - 1].hash & mask();
      // The entry at j may move to i unless its home lies cyclically in (i, j].
      bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (!stays) {
        table_[i] = table_[j];
        i = j;
      }
    }
    table_[i] = 0;
  }
  void grow() {
    std::vector<uint32_t> old;
    old.swap(table_);
    table_.assign(old.empty() ? 16 : old.size() * 2, 0);
    for (uint32_t slot : old) {
      if (slot != 0) place(slot - 1);
    }
  }
  void unlink(uint32_t e) {
    Entry& x = entries_[e];
    (x.prev == kNil ? oldest_ : entries_[x.prev].next) = x.next;
    (x.next == kNil ? newest_ : entries_[x.next].prev) = x.prev;
    x.prev = x.next = kNil;
  }
  void linkNewest(uint32_t e) {
    entries_[e].prev = newest_;
    entries_[e].next = kNil;
    (newest_ == kNil ? oldest_ : entries_[newest_].next) = e;
    newest_ = e;
  }

  size_t capacity_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> table_;  // entry index + 1; 0 is an empty slot; a power of two long
  size_t size_ = 0;
  uint32_t oldest_ = kNil, newest_ = kNil, free_ = kNil;
};

}  // namespace pelorin
