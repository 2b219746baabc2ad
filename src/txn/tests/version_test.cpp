/*
 * Checks the clock that registers open snapshots, and the version log that holds a row's earlier
 * bytes under the timestamp of the commit that replaced them. A snapshot reads a row through the
 * log's first version above its own timestamp, so a version matters only while some snapshot lies
 * below it.
 */
#include "txn/version.h"

#include <gtest/gtest.h>

namespace qv::txn {
namespace {

ByteVec b(std::initializer_list<std::uint8_t> v) { return ByteVec(v); }

TEST(Clock, SnapshotsRegisterAndRelease) {
  Clock clock(7);
  // With no snapshot open, the oldest one reported is the clock's latest time.
  EXPECT_EQ(clock.oldest_snapshot(), 7u);
  {
    Snapshot a = clock.snapshot();
    Snapshot c = clock.snapshot();
    EXPECT_EQ(a.timestamp(), c.timestamp());
    EXPECT_NE(a.id(), c.id());
    EXPECT_EQ(clock.advance(), 8u);
    Snapshot later = clock.snapshot();
    EXPECT_EQ(clock.active_timestamps(), (std::vector<std::uint64_t>{7, 7, 8}));
    EXPECT_EQ(clock.oldest_snapshot(), 7u);
    { Snapshot moved = std::move(a); }
    // Moving hands over the registration: the temporary's end releases one of the two 7s, and the
    // emptied `a` releases nothing more.
    EXPECT_EQ(clock.active_snapshots(), 2u);
    EXPECT_EQ(clock.active_timestamps(), (std::vector<std::uint64_t>{7, 8}));
  }
  EXPECT_EQ(clock.active_snapshots(), 0u);
  EXPECT_EQ(clock.oldest_snapshot(), 8u);
}

TEST(VersionLog, SnapshotsSeeTheFirstVersionAboveThem) {
  VersionLog log;
  log.publish(1, b({'k'}), std::nullopt, 5);   // the commit at 5 created the row
  log.publish(1, b({'k'}), b({'v', '1'}), 9);  // the commit at 9 changed it
  log.publish(1, b({'k'}), b({'x'}), 9);       // a second change in the same commit is dropped
  EXPECT_EQ(log.held(), 2u);
  struct Case {
    std::uint64_t ts;
    Visible::Kind kind;
    ByteVec bytes;
  } cases[] = {{4, Visible::Kind::NoRow, {}}, {5, Visible::Kind::Before, b({'v', '1'})}, {9, Visible::Kind::Current, {}}};
  for (const Case& c : cases) {
    Visible v = log.visible(1, b({'k'}), c.ts);
    EXPECT_EQ(v.kind, c.kind) << c.ts;
    EXPECT_EQ(ByteVec(v.bytes.begin(), v.bytes.end()), c.bytes) << c.ts;
  }
  EXPECT_EQ(log.visible(2, b({'k'}), 0).kind, Visible::Kind::Current);
  // Keys match whole, so a longer key starting with `k` finds no version.
  EXPECT_EQ(log.visible(1, b({'k', 0}), 0).kind, Visible::Kind::Current);
}

TEST(VersionLog, CollectKeepsWhatActiveSnapshotsNeed) {
  struct Case {
    std::vector<std::uint64_t> active;
    std::uint64_t dropped;
  } cases[] = {{{3, 7}, 0}, {{7, 3, 7}, 0}, {{9}, 2}, {{6}, 1}, {{}, 2}};
  for (const Case& c : cases) {
    VersionLog log;
    log.publish(1, b({'k'}), b({1}), 5);
    log.publish(1, b({'k'}), b({2}), 9);
    EXPECT_EQ(log.collect(c.active), c.dropped);
    EXPECT_EQ(log.held(), 2 - c.dropped);
    EXPECT_EQ(log.rows(), c.dropped == 2 ? 0u : 1u);
  }
}

TEST(VersionLog, WithdrawDropsOneCommitsVersions) {
  VersionLog log;
  log.publish(1, b({'a'}), b({1}), 5);
  log.publish(2, b({'a'}), b({2}), 5);
  log.publish(2, b({'a'}), b({3}), 6);
  EXPECT_EQ(*log.withdraw(4), 0u);
  // One timestamp's versions go from both trees, leaving only tree 2's at 6.
  EXPECT_EQ(*log.withdraw(5), 2u);
  EXPECT_EQ(log.held(), 1u);
  EXPECT_EQ(log.rows(), 1u);
  auto zero = log.withdraw(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().extended_code, code::kMisuse);
  EXPECT_EQ(zero.error().detail(), "nothing was ever published at the first timestamp");
}

}  // namespace
}  // namespace qv::txn
