// ntile buckets and GROUPS frame bounds over peer groups.

#include "scalar/window.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace qv {
namespace {

TEST(Window, NtileBuckets) {
  const window::PartitionView ten{0, 10, {}};
  std::vector<std::uint64_t> got;
  for (std::uint64_t r = 0; r < 10; ++r) got.push_back(*window::ntile(ten, r, 4));
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 1, 1, 2, 2, 2, 3, 3, 4, 4}));
  const window::PartitionView two{5, 7, {}};
  EXPECT_EQ(window::ntile(two, 5, 3), 1u);
  EXPECT_EQ(window::ntile(two, 6, 3), 2u);
  EXPECT_EQ(window::ntile(two, 6, 0), std::nullopt);
  EXPECT_EQ(window::ntile(two, 6, -1), std::nullopt);
  EXPECT_EQ(window::ntile(two, 6, std::numeric_limits<std::int64_t>::max()), 2u);
  const window::PartitionView empty{3, 3, {}};
  EXPECT_EQ(window::ntile(empty, 3, 2), 1u);
}

TEST(Window, GroupBounds) {
  // Rows 1 to 5 in peer groups {1,2}, {3}, {4,5}.
  const std::uint64_t ends[] = {3, 3, 4, 6, 6};
  const window::PartitionView p{1, 6, ends};
  struct Case {
    std::uint64_t row;
    std::int64_t offset;
    bool preceding;
    bool is_start;
    std::optional<std::uint64_t> expected;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {3, 1, true, true, 1},      // 1 PRECEDING start: first row of group 1
      {3, 1, false, false, 5},    // 1 FOLLOWING end: last row of group 3
      {1, 1, true, true, 1},      // before the first group: clamped to the start
      {4, 1, true, false, 3},     // 1 PRECEDING end of a row in group 3
      {1, 1, true, false, std::nullopt},  // 1 PRECEDING end before the first group: empty
      {5, 2, false, true, std::nullopt},  // 2 FOLLOWING start after the last group: empty
      {5, 3, false, false, 5},    // 3 FOLLOWING end after the last group: clamped to the end
      {2, 0, true, true, 1},      // CURRENT ROW as 0 PRECEDING: its group's first row
      {2, 0, false, false, 2},
      {9, 0, true, true, 4},      // a row past the end counts to the last group
      {3, kMax, false, false, 5}, // saturates instead of wrapping
      {3, kMax, true, true, 1},
      {3, kMax, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window::group_bound(p, c.row, c.offset, c.preceding, c.is_start), c.expected)
        << "row " << c.row << " offset " << c.offset << " preceding " << c.preceding << " start " << c.is_start;
  }
  // Rows beyond the peer list are groups of their own; an empty partition clamps to 0.
  const window::PartitionView singles{0, 3, {}};
  EXPECT_EQ(window::group_bound(singles, 2, 1, true, true), 1u);
  const window::PartitionView none{0, 0, {}};
  EXPECT_EQ(window::group_bound(none, 0, 1, false, false), 0u);
  // A damaged entry that does not move past its row ends the walk: the rest is one group.
  const std::uint64_t damaged[] = {1, 1, 5};
  const window::PartitionView d{0, 5, damaged};
  EXPECT_EQ(window::group_bound(d, 4, 0, true, true), 1u);
  EXPECT_EQ(window::group_bound(d, 4, 0, false, false), 4u);
}

}  // namespace
}  // namespace qv
