#pragma once
// A table of entries (pairs of a term and its value) by the term, unordered (a flush
// and a prefix read sort what they take). An open-addressed table of hashes
// over entries allocated one by one: finding a term touches its slot and its
// entry alone, and an entry stays where it is while others come and go.
// The full-text table keeps its pending terms in one.
// Adding a term may move the slots, so iterators do not survive it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::vtab::fts5 {

// A term's first eight bytes as a big-endian number (zeros past its end):
// ordering terms by it first leaves few pairs whose bytes need comparing.
inline std::uint64_t term_head(std::string_view term) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    head = (head << 8) | (i < term.size() ? static_cast<unsigned char>(term[i]) : 0u);
  }
  return head;
}

template <class Value>
class TermTable {
  struct Slot {
    std::size_t hash = 0;
    std::unique_ptr<Value> entry;
    bool removed = false;  // an entry was here: lookups go past it
  };

 public:
  template <class Item, class SlotPtr>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = Item*;
    using reference = Item&;
    Iter() = default;
    Iter(SlotPtr at, SlotPtr end) : at_(at), end_(end) { settle(); }
    reference operator*() const { return *at_->entry; }
    pointer operator->() const { return at_->entry.get(); }
    Iter& operator++() {
      ++at_;
      settle();
      return *this;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }

   private:
    void settle() {
      while (at_ != end_ && !at_->entry) ++at_;
    }
    SlotPtr at_ = nullptr;
    SlotPtr end_ = nullptr;
    friend class TermTable;
  };
  using iterator = Iter<Value, Slot*>;
  using const_iterator = Iter<const Value, const Slot*>;

  iterator begin() { return iterator(slots_.data(), slots_.data() + slots_.size()); }
  iterator end() { return iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size()); }
  const_iterator begin() const { return const_iterator(slots_.data(), slots_.data() + slots_.size()); }
  const_iterator end() const { return const_iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size()); }
  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  iterator find(std::string_view key) {
    const std::size_t at = locate(key, hash_of(key));
    return at == kNone ? end() : at_slot(at);
  }
  const_iterator find(std::string_view key) const {
    const std::size_t at = locate(key, hash_of(key));
    if (at == kNone) return end();
    return const_iterator(slots_.data() + at, slots_.data() + slots_.size());
  }

  // The entry of `key`, made from `value` when there is none; whether it was made.
  template <class Mapped>
  std::pair<iterator, bool> emplace(std::string key, Mapped&& value) {
    const std::size_t hash = hash_of(key);
    if (const std::size_t at = locate(key, hash); at != kNone) return {at_slot(at), false};
    if ((used_ + 1) * 4 > slots_.size() * 3) rehash(std::max<std::size_t>(16, live_ * 4));
    std::size_t i = hash & (slots_.size() - 1);
    // The key is absent, so the first slot without an entry takes it.
    while (slots_[i].entry) i = (i + 1) & (slots_.size() - 1);
    Slot& slot = slots_[i];
    if (!slot.removed) ++used_;
    slot.hash = hash;
    slot.removed = false;
    slot.entry = std::make_unique<Value>(std::move(key), std::forward<Mapped>(value));
    ++live_;
    return {at_slot(i), true};
  }

  template <class Mapped>
  void insert_or_assign(const std::string& key, Mapped&& value) {
    auto [it, made] = emplace(key, std::forward<Mapped>(value));
    if (!made) it->second = std::forward<Mapped>(value);
  }

  void erase(iterator it) {
    Slot& slot = *it.at_;
    slot.entry.reset();
    slot.removed = true;
    --live_;
  }
  void erase(std::string_view key) {
    auto it = find(key);
    if (it != end()) erase(it);
  }
  void clear() {
    slots_.clear();
    live_ = 0;
    used_ = 0;
  }
  void swap(TermTable& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(live_, other.live_);
    std::swap(used_, other.used_);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

  iterator at_slot(std::size_t at) { return iterator(slots_.data() + at, slots_.data() + slots_.size()); }

  std::size_t locate(std::string_view key, std::size_t hash) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (!slot.entry && !slot.removed) return kNone;
      if (slot.entry && slot.hash == hash && slot.entry->first == key) return i;
    }
  }

  // Room for at least `wanted` slots (a power of two), the removed marks dropped.
  void rehash(std::size_t wanted) {
    std::size_t size = 16;
    while (size < wanted) size *= 2;
    std::vector<Slot> old(size);
    old.swap(slots_);
    used_ = live_;
    const std::size_t mask = size - 1;
    for (Slot& slot : old) {
      if (!slot.entry) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].entry) i = (i + 1) & mask;
      slots_[i].hash = slot.hash;
      slots_[i].entry = std::move(slot.entry);
    }
  }

  std::vector<Slot> slots_;
  std::size_t live_ = 0;
  std::size_t used_ = 0;  // slots holding an entry or a removed mark
};

}  // namespace qv::vtab::fts5
