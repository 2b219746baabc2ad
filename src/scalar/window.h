#pragma once
// Row-number computations of the window operator: the ntile bucket of a row
// and the bounds of GROUPS frames counted in peer groups. Pure; nothing allocates.

#include <cstdint>
#include <optional>
#include <span>

namespace qv::window {

// One partition as the window operator numbers its rows.
struct PartitionView {
  std::uint64_t start = 0;  // the first row
  std::uint64_t end = 0;    // one past the last row
  // For each row from `start`, one past the last row of its peer group; a row
  // beyond the list is a group of its own.
  std::span<const std::uint64_t> peer_ends;
};

// The 1-based bucket of `row` for ntile(buckets); none when buckets <= 0.
std::optional<std::uint64_t> ntile(const PartitionView& partition, std::uint64_t row, std::int64_t buckets);

// The first (is_start) or last row of the GROUPS bound `offset` PRECEDING
// (preceding set) or FOLLOWING of `row`; none when the frame is empty on this side.
std::optional<std::uint64_t> group_bound(const PartitionView& partition, std::uint64_t row, std::int64_t offset,
                                         bool preceding, bool is_start);

}  // namespace qv::window
