#pragma once
// The eight shared-memory lock slots and their arithmetic.

#include <array>
#include <cstdint>
#include <string>

#include "vfs/contract.h"

namespace qv {

inline constexpr std::uint16_t kShmSlots = 8;
inline constexpr std::uint64_t kShmFirstLockByte = 120;
inline constexpr std::uint64_t kShmResetByte = 128;

class ShmLockTable {
 public:
  struct Slot {
    std::uint32_t readers = 0;
    bool writer = false;
  };

  // Range checks shared by every shared-memory lock call.
  static VfsResult<void> check_range(ShmLockRequest request);
  VfsResult<void> apply(ShmLockRequest request);
  bool is_unlocked() const;
  std::uint32_t readers(std::uint16_t slot) const { return slot < kShmSlots ? slots[slot].readers : 0; }
  std::string debug() const;

  std::array<Slot, kShmSlots> slots{};
};

}  // namespace qv
