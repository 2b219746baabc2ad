#include "scalar/window.h"

#include <algorithm>
#include <limits>

namespace qv::window {
namespace {

constexpr std::int64_t kMaxGroup = std::numeric_limits<std::int64_t>::max();

std::uint64_t group_end(const PartitionView& p, std::uint64_t row) {
  const std::uint64_t index = row - p.start;
  return index < p.peer_ends.size() ? p.peer_ends[index] : row + 1;
}

// A peer group found by walking from the partition start.
struct Group {
  std::uint64_t first;
  std::uint64_t last;  // inclusive
  std::int64_t number;
  bool final;          // no group follows it
};

// Walks the groups in order, calling visit(group) until it answers true; the
// walk ends at the last group, or early at an entry that does not move past
// its row (everything after it then belongs to that group).
template <class Visit>
void walk_groups(const PartitionView& p, Visit visit) {
  if (p.start >= p.end) return;
  std::uint64_t pos = p.start;
  std::int64_t number = 1;
  for (;;) {
    const std::uint64_t e = group_end(p, pos);
    const bool final = e <= pos || e >= p.end;
    const Group g{pos, final ? p.end - 1 : e - 1, number, final};
    if (visit(g) || final) return;
    pos = e;
    if (number < kMaxGroup) ++number;
  }
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMaxGroup : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

std::optional<std::uint64_t> ntile(const PartitionView& partition, std::uint64_t row, std::int64_t buckets) {
  if (buckets <= 0) return std::nullopt;
  const std::uint64_t n = static_cast<std::uint64_t>(buckets);
  const std::uint64_t rows = partition.end > partition.start ? partition.end - partition.start : 0;
  const std::uint64_t p = row > partition.start ? row - partition.start : 0;
  const std::uint64_t q = rows / n;
  const std::uint64_t r = rows % n;
  const std::uint64_t big = q + 1;
  std::uint64_t cut = 0;
  if (__builtin_mul_overflow(r, big, &cut)) cut = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t bucket = p < cut ? p / big : r + (p - cut) / std::max<std::uint64_t>(q, 1);
  return bucket == std::numeric_limits<std::uint64_t>::max() ? bucket : bucket + 1;
}

std::optional<std::uint64_t> group_bound(const PartitionView& partition, std::uint64_t row, std::int64_t offset,
                                         bool preceding, bool is_start) {
  // The current row's group; rows past the end count to the last group.
  std::int64_t current = 1;
  walk_groups(partition, [&](const Group& g) {
    current = g.number;
    return row <= g.last;
  });
  const std::int64_t target =
      preceding ? saturating_add(current, offset == std::numeric_limits<std::int64_t>::min() ? kMaxGroup : -offset)
                : saturating_add(current, offset);
  std::optional<std::uint64_t> found;
  walk_groups(partition, [&](const Group& g) {
    if (g.number != target) return false;
    // With saturated numbers several groups share the largest one: the first
    // row is in the first of them, the last row in the last.
    if (is_start) {
      found = g.first;
      return true;
    }
    found = g.last;
    return false;
  });
  if (found) return found;
  if (preceding == is_start) {
    if (is_start) return partition.start;
    return partition.end > partition.start ? partition.end - 1 : 0;
  }
  return std::nullopt;
}

}  // namespace qv::window
