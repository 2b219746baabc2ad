#pragma once
// A table of entries (pairs of a term and its value) by the term, unordered (a flush
// and a prefix read sort what they take). An open-addressed table of slots
// of eight bytes (32 bits of the term's hash and the number of its entry)
// over entries kept in chunks: the slots of even a large table stay in the
// cache, so finding a term reads its entry alone, and a term is found or
// placed in one probe. An entry stays where it is while others come and go;
// a removed entry's place is reused by the next one made.
// The full-text table keeps its pending terms in one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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
  // A slot names its entry by number; these two numbers mark a slot that
  // never held one (a probe stops there) and one whose entry was removed
  // (a probe goes past it).
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr std::uint32_t kRemoved = 0xFFFFFFFEu;
  struct Slot {
    std::uint32_t tag = 0;  // the low 32 bits of the term's hash
    std::uint32_t entry = kEmpty;
  };
  static constexpr std::size_t kChunkBits = 8;
  static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;
  struct Chunk {
    std::optional<Value> cells[kChunkSize];
  };

 public:
  template <class Item, class Table>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = Item*;
    using reference = Item&;
    Iter() = default;
    Iter(Table* table, std::uint32_t at) : table_(table), at_(at) { settle(); }
    reference operator*() const { return *table_->cell(at_); }
    pointer operator->() const { return &*table_->cell(at_); }
    Iter& operator++() {
      ++at_;
      settle();
      return *this;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }

   private:
    void settle() {
      while (at_ < table_->cells_ && !table_->cell(at_)) ++at_;
    }
    Table* table_ = nullptr;
    std::uint32_t at_ = 0;
    friend class TermTable;
  };
  using iterator = Iter<Value, TermTable>;
  using const_iterator = Iter<const Value, const TermTable>;

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, cells_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, cells_); }
  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  iterator find(std::string_view key) {
    const std::size_t at = locate(key, tag_of(key));
    return at == kNone ? end() : iterator(this, slots_[at].entry);
  }
  const_iterator find(std::string_view key) const {
    const std::size_t at = locate(key, tag_of(key));
    return at == kNone ? end() : const_iterator(this, slots_[at].entry);
  }

  // The entry of `key`, its value made from `args` when there is none (in
  // the same probe that looked for it); whether it was made.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args) {
    if ((used_ + 1) * 4 > slots_.size() * 3) rehash(std::max<std::size_t>(16, live_ * 4));
    const std::uint32_t tag = tag_of(key);
    const std::size_t mask = slots_.size() - 1;
    std::optional<std::size_t> spare;
    for (std::size_t i = position(tag, mask);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == kEmpty) {
        if (!spare) spare = i;
        break;
      }
      if (slot.entry == kRemoved) {
        if (!spare) spare = i;
        continue;
      }
      if (slot.tag == tag && cell(slot.entry)->first == key) return {iterator(this, slot.entry), false};
    }
    const std::uint32_t entry = new_cell();
    cell(entry).emplace(std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    Slot& slot = slots_[*spare];
    if (slot.entry == kEmpty) ++used_;
    slot.tag = tag;
    slot.entry = entry;
    ++live_;
    return {iterator(this, entry), true};
  }

  // The entry of `key`, made from `value` when there is none; whether it was made.
  template <class Mapped>
  std::pair<iterator, bool> emplace(const std::string& key, Mapped&& value) {
    return try_emplace(key, std::forward<Mapped>(value));
  }

  template <class Mapped>
  void insert_or_assign(const std::string& key, Mapped&& value) {
    auto [it, made] = try_emplace(key, std::forward<Mapped>(value));
    if (!made) it->second = std::forward<Mapped>(value);
  }

  void erase(iterator it) {
    const std::string_view key = it->first;
    const std::size_t at = locate(key, tag_of(key));
    if (at != kNone) remove_at(at);
  }
  void erase(std::string_view key) {
    const std::size_t at = locate(key, tag_of(key));
    if (at != kNone) remove_at(at);
  }
  void clear() {
    slots_.clear();
    chunks_.clear();
    free_.clear();
    cells_ = 0;
    live_ = 0;
    used_ = 0;
  }
  void swap(TermTable& other) noexcept {
    slots_.swap(other.slots_);
    chunks_.swap(other.chunks_);
    free_.swap(other.free_);
    std::swap(cells_, other.cells_);
    std::swap(live_, other.live_);
    std::swap(used_, other.used_);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static std::uint32_t tag_of(std::string_view key) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
  }
  // The first slot a tag's probe reads: the tag spread over the table by a
  // multiplication, so that a regrowth places slots from their tags alone.
  static std::size_t position(std::uint32_t tag, std::size_t mask) {
    return static_cast<std::size_t>((std::uint64_t{tag} * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }

  std::optional<Value>& cell(std::uint32_t at) { return chunks_[at >> kChunkBits]->cells[at & (kChunkSize - 1)]; }
  const std::optional<Value>& cell(std::uint32_t at) const {
    return chunks_[at >> kChunkBits]->cells[at & (kChunkSize - 1)];
  }

  // An entry's place: a removed one's, else the next never used.
  std::uint32_t new_cell() {
    if (!free_.empty()) {
      const std::uint32_t at = free_.back();
      free_.pop_back();
      return at;
    }
    if ((cells_ & (kChunkSize - 1)) == 0) chunks_.push_back(std::make_unique<Chunk>());
    return cells_++;
  }

  void remove_at(std::size_t at) {
    Slot& slot = slots_[at];
    cell(slot.entry).reset();
    free_.push_back(slot.entry);
    slot.entry = kRemoved;
    --live_;
  }

  std::size_t locate(std::string_view key, std::uint32_t tag) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = position(tag, mask);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == kEmpty) return kNone;
      if (slot.entry != kRemoved && slot.tag == tag && cell(slot.entry)->first == key) return i;
    }
  }

  // Room for at least `wanted` slots (a power of two), the removed marks
  // dropped; the entries stay where they are.
  void rehash(std::size_t wanted) {
    std::size_t size = 16;
    while (size < wanted) size *= 2;
    std::vector<Slot> old(size);
    old.swap(slots_);
    used_ = live_;
    const std::size_t mask = size - 1;
    for (const Slot& slot : old) {
      if (slot.entry == kEmpty || slot.entry == kRemoved) continue;
      std::size_t i = position(slot.tag, mask);
      while (slots_[i].entry != kEmpty) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::vector<std::uint32_t> free_;  // places of removed entries
  std::uint32_t cells_ = 0;          // places handed out, live or removed
  std::size_t live_ = 0;
  std::size_t used_ = 0;  // slots holding an entry or a removed mark
};

}  // namespace qv::vtab::fts5
