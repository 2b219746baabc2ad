#pragma once
// Where a spilled page's image sits in the spill file, and the lsns the pool
// keeps for it while it is there.

#include <cstdint>

namespace qv::pool {

inline constexpr std::uint64_t kNoLsn = UINT64_MAX;

struct SpillEntry {
  std::uint64_t offset = 0;
  std::uint64_t dirty_from = kNoLsn;
  std::uint64_t page_lsn = 0;
  bool operator==(const SpillEntry&) const = default;
};

}  // namespace qv::pool
