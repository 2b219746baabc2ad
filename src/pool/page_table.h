#pragma once
// The pool's map from resident page numbers to frames: open addressing with
// linear probing over a power-of-two array, multiplicative hashing, and
// deletion by shifting later entries back (so there are no tombstones and a
// lookup stops at the first empty slot). At most half the slots are used.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qv::pool {

class PageTable {
 public:
  PageTable() { rebuild(16); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool contains(std::uint64_t page) const { return find(page).has_value(); }

  // Room for n entries without growing.
  void reserve(std::size_t n) {
    std::size_t want = 16;
    while (want < 2 * n) want *= 2;
    if (want > slots_.size()) rebuild(want);
  }

  std::optional<std::uint32_t> find(std::uint64_t page) const {
    for (std::size_t i = home(page);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.page == page && s.used) return s.frame;
      if (!s.used) return std::nullopt;
    }
  }

  void insert_or_assign(std::uint64_t page, std::uint32_t frame) {
    if (2 * (size_ + 1) > slots_.size()) rebuild(2 * slots_.size());
    for (std::size_t i = home(page);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{page, frame, true};
        ++size_;
        return;
      }
      if (s.page == page) {
        s.frame = frame;
        return;
      }
    }
  }

  // Whether the page was there.
  bool erase(std::uint64_t page) {
    std::size_t i = home(page);
    for (;; i = (i + 1) & mask_) {
      if (!slots_[i].used) return false;
      if (slots_[i].page == page) break;
    }
    // Shift back every later entry of the run that may move into the hole.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
      const std::size_t want = home(slots_[j].page);
      // The entry at j may fill the hole when its home does not lie in (hole, j].
      const bool stays = hole <= j ? (want > hole && want <= j) : (want > hole || want <= j);
      if (!stays) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --size_;
    return true;
  }

 private:
  struct Slot {
    std::uint64_t page = 0;
    std::uint32_t frame = 0;
    bool used = false;
  };

  std::size_t home(std::uint64_t page) const {
    return static_cast<std::size_t>((page * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void rebuild(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    size_ = 0;
    for (const Slot& s : old) {
      if (s.used) insert_or_assign(s.page, s.frame);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace qv::pool
