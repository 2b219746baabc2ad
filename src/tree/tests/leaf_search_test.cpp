// Key comparison and search among sorted rows: the integer interpolation path
// against the general search and a brute force, bounds, runs, collations.
#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/tests/leaf_fixture.h"

namespace qv::tree {
namespace {

using namespace testing;
using PT = PhysicalType;

// Builds a leaf with the keys in column 0 and each row's position in column 1. Nothing is sorted
// here, so callers pass keys already in ascending order.
ByteVec int_leaf(const std::vector<std::int64_t>& keys, std::size_t key_columns = 1) {
  const LeafBuilder b = builder(specs({PT::Int64, PT::Int64}), key_columns);
  Table t;
  for (std::size_t i = 0; i < keys.size(); ++i)
    t.rows.push_back({OwnedDatum::integer(keys[i]), OwnedDatum::integer(static_cast<std::int64_t>(i))});
  return build(b, t);
}

// An expected result is a found flag and an index; on a miss the index is where the key would be
// inserted. Probing 45 among 10 to 80 gives 4, as 10, 20, 30 and 40 come before it. Seven-key
// leaves are listed here because the random test below starts at eight.
TEST(LeafSearch, SmallLeaves) {
  struct Case {
    std::vector<std::int64_t> keys;
    std::int64_t probe;
    SearchResult expected;
  } cases[] = {
      {{}, 5, {false, 0}},
      {{10, 20, 30, 40, 50, 60, 70, 80}, 40, {true, 3}},
      {{10, 20, 30, 40, 50, 60, 70, 80}, 45, {false, 4}},
      {{10, 20, 30, 40, 50, 60, 70, 80}, 5, {false, 0}},
      {{10, 20, 30, 40, 50, 60, 70, 80}, 99, {false, 8}},
      {{10, 20, 30, 40, 50, 60, 70}, 40, {true, 3}},
      {{10, 20, 30, 40, 50, 60, 70}, 45, {false, 4}},
      {{10, 20, 30, 40, 50, 60, 70}, 99, {false, 7}},
  };
  for (const Case& c : cases) {
    const ByteVec image = int_leaf(c.keys);
    const LeafRef leaf = parse(image);
    const Datum probe[] = {Datum::integer(c.probe)};
    EXPECT_EQ(*leaf.search(probe), c.expected) << c.probe;
  }
  // With no rows both bounds are 0 and the run is empty, without any slot to read.
  const ByteVec empty = int_leaf({});
  const Datum probe[] = {Datum::integer(1)};
  EXPECT_EQ(*parse(empty).lower_bound(probe), 0u);
  EXPECT_EQ(*parse(empty).upper_bound(probe), 0u);
  EXPECT_EQ(*parse(empty).equal_run(probe, 8), (RowRange{0, 0}));
  const ByteVec eight = int_leaf({10, 20, 30, 40, 50, 60, 70, 80});
  const Datum forty[] = {Datum::integer(40)};
  EXPECT_EQ(*parse(eight).lower_bound(forty), 3u);
  EXPECT_EQ(*parse(eight).upper_bound(forty), 4u);
  // A real probe against an integer column compares by value, so 40.0 finds the integer 40.
  const Datum real_forty[] = {Datum::real(40.0)};
  EXPECT_EQ(*parse(eight).search(real_forty), (SearchResult{true, 3}));
}

// Counts the keys below g, or with `upper` those up to and including g. For keys 1, 2, 2, 5 and g
// = 2 it gives 1 and 3, so the run of equal keys is rows 1 to 2. The plain scan shares no code
// with the leaf's own searches.
std::uint32_t brute_lower(const std::vector<std::int64_t>& keys, std::int64_t g, bool upper) {
  std::uint32_t i = 0;
  while (i < keys.size() && (keys[i] < g || (upper && keys[i] == g))) ++i;
  return i;
}

// Skewed, duplicate-heavy and offset data: every path agrees with brute force.
TEST(LeafSearch, IntegerFastPathAgreesWithGeneralSearchAndBruteForce) {
  const std::uint64_t seed = 4242;
  std::cout << "seed " << seed << "\n";
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 300; ++round) {
    // Five shapes of data take turns, 60 rounds each.
    const int shape = round % 5;
    const std::size_t n = 8 + rng() % 600;
    std::vector<std::int64_t> keys;
    // Shapes 3 and 4 start within 1000 of the smallest 64-bit integer, which leaves them nearly
    // the whole range to climb through.
    std::int64_t v = shape >= 3 ? INT64_MIN + static_cast<std::int64_t>(rng() % 1000)
                                : static_cast<std::int64_t>(rng() % 100000) - 50000;
    for (std::size_t i = 0; i < n; ++i) {
      if (shape == 0) v += 1 + static_cast<std::int64_t>(rng() % 5);                    // dense
      // Steps of 1 in the first half and up to a billion in the second, so a position guessed from
      // the value alone lands far from the right row.
      if (shape == 1) v += i < n / 2 ? 1 : static_cast<std::int64_t>(rng() % 1000000000);  // skewed
      // Three draws in four repeat the previous key, which makes runs of about four equal keys on
      // average.
      if (shape == 2) v += rng() % 4 == 0 ? 1 : 0;                                      // duplicates
      // At most 607 steps below 2^52 add up to less than 2^62, so the keys stay negative and
      // cannot overflow.
      if (shape == 3) v += static_cast<std::int64_t>(rng() % (std::uint64_t{1} << 52));  // far from zero
      if (shape == 4) {  // across the whole range: the interpolation's products overflow 64 bits
        // Dividing by n bounds the sum of all steps by 2^64 - 2001, so even from the highest start
        // the last key stays about 1000 below the maximum and the probe one past it does not
        // overflow. Adding as unsigned wraps modulo 2^64, and the cast back gives the right signed
        // key.
        const std::uint64_t step = 1 + rng() % ((UINT64_MAX - 2000) / n);
        v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) + step);
      }
      keys.push_back(v);
    }
    const ByteVec image = int_leaf(keys);
    const LeafRef leaf = parse(image);
    for (int q = 0; q < 40; ++q) {
      // One below, equal to or one above an existing key, which mixes hits with near misses; the
      // first two probes are replaced by values just outside either end.
      std::int64_t g = keys[rng() % n] + static_cast<std::int64_t>(rng() % 3) - 1;
      if (q == 0) g = keys.front() - 1;
      if (q == 1) g = keys.back() + 1;
      const Datum probe[] = {Datum::integer(g)};
      // The key is present exactly when lo < hi, and its rows are then lo up to but not including
      // hi.
      const std::uint32_t lo = brute_lower(keys, g, false);
      const std::uint32_t hi = brute_lower(keys, g, true);
      auto fast = leaf.search(probe);
      auto general = leaf.search_general(probe, 0, static_cast<std::uint32_t>(n));
      ASSERT_TRUE(fast && general);
      ASSERT_EQ(fast->found, lo < hi) << "round " << round << " probe " << g;
      // Among duplicates a search may stop at any row of the run, so a hit is checked against the
      // range; a miss has one right answer, lo.
      if (fast->found) {
        ASSERT_GE(fast->index, lo);
        ASSERT_LT(fast->index, hi);
        ASSERT_EQ(keys[fast->index], g);
      } else {
        ASSERT_EQ(fast->index, lo) << "round " << round << " probe " << g;
      }
      // The two searches must agree on whether the key exists, but on a hit they may name
      // different rows of the run, so their indexes are not compared.
      ASSERT_EQ(general->found, fast->found);
      if (!general->found) {
        ASSERT_EQ(general->index, lo);
      }
      ASSERT_EQ(*leaf.lower_bound(probe), lo) << "round " << round << " probe " << g;
      ASSERT_EQ(*leaf.upper_bound(probe), hi) << "round " << round << " probe " << g;
      // A run shorter than the scan limit ends where its scan does; a longer
      // one (or a limit of none) ends where the upper bound says.
      for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{1000}})
        ASSERT_EQ(*leaf.equal_run(probe, limit), (RowRange{lo, lo < hi ? hi : lo}))
            << "round " << round << " probe " << g << " scan limit " << limit;
    }
  }
}

TEST(LeafSearch, PrefixProbesRunsAndKeyOrders) {
  // Two key columns; nine rows share their first column.
  const LeafBuilder b = builder(specs({PT::Int64, PT::Int64}), 2);
  Table t;
  // The first column is 1 in rows 0 to 2, 2 in rows 3 to 11 and 3 in rows 12 and 13, hence the run
  // {3, 12} below.
  for (int i = 0; i < 3; ++i) t.rows.push_back({OwnedDatum::integer(1), OwnedDatum::integer(i)});
  for (int i = 0; i < 9; ++i) t.rows.push_back({OwnedDatum::integer(2), OwnedDatum::integer(i)});
  for (int i = 0; i < 2; ++i) t.rows.push_back({OwnedDatum::integer(3), OwnedDatum::integer(i)});
  const ByteVec image = build(b, t);
  const LeafRef leaf = parse(image);
  // One value against a two-column key: just the first column is compared, so all nine rows count
  // as equal.
  const Datum two[] = {Datum::integer(2)};
  // The run of nine is longer than a scan limit of 8 but shorter than 20, so the two calls find
  // the same end by different ways.
  EXPECT_EQ(*leaf.equal_run(two, 8), (RowRange{3, 12}));
  EXPECT_EQ(*leaf.equal_run(two, 20), (RowRange{3, 12}));
  EXPECT_TRUE(leaf.search(two)->found);

  // Descending: the order of the page is reversed, and so is every answer.
  const std::uint8_t desc[] = {1};
  const LeafBuilder db = builder(specs({PT::Int64}));
  Table dt;
  for (int v : {50, 40, 30, 20, 10, 5, 4, 3, 2}) dt.rows.push_back({OwnedDatum::integer(v)});
  const ByteVec dimage = build(db, dt);
  // The order belongs to the reader, not to the page: the same bytes pass the integrity check with
  // the descending order and fail it without.
  const LeafRef dleaf = parse(dimage).with_key_order({}, desc);
  EXPECT_TRUE(dleaf.integrity()) << detail_of(dleaf.integrity());
  EXPECT_FALSE(parse(dimage).integrity());
  const Datum probe[] = {Datum::integer(30)};
  EXPECT_EQ(*dleaf.search(probe), (SearchResult{true, 2}));
  // 25 falls between 30 in row 2 and 20 in row 3, so the first row not ahead of it in descending
  // order is 3.
  const Datum between[] = {Datum::integer(25)};
  EXPECT_EQ(*dleaf.lower_bound(between), 3u);

  // NOCASE: "ABC" and "abc" are one key.
  const Collation nocase[] = {Collation::NoCase};
  const LeafBuilder tb = builder(specs({PT::Text}));
  Table tt;
  // Sorted when case is ignored, but not by bytes, where "ABC" would come before "a".
  for (const char* s : {"a", "ABC", "b"}) tt.rows.push_back({OwnedDatum::text(s)});
  const ByteVec timage = build(tb, tt);
  const LeafRef tleaf = parse(timage).with_key_order(nocase, {});
  const Datum abc[] = {Datum::text("abc")};
  EXPECT_EQ(*tleaf.search(abc), (SearchResult{true, 1}));
  // Compared by bytes, "abc" is greater than "ABC" and less than "b", so it is missing and would
  // go in at 2.
  EXPECT_EQ(*parse(timage).search(abc), (SearchResult{false, 2}));
}

TEST(LeafSearch, CorruptIntegerSlotsAreReported) {
  std::vector<std::int64_t> keys;
  for (int i = 0; i < 16; ++i) keys.push_back(i * 10);
  ByteVec image = int_leaf(keys);
  // Point column 0's mini-column at the very end of the page: its slots run off.
  const std::uint32_t rows = 16;
  // The new offset is 8168, which leaves 24 bytes before the end of the page.
  bytes::store_le(image.data() + 64 + 4, 4, static_cast<std::uint32_t>(8192 - 8 - rows));
  auto leaf = LeafRef::parse(image);
  // Parsing still accepts the leaf; the damage has to show in the search and the integrity check.
  ASSERT_TRUE(leaf);
  const Datum probe[] = {Datum::integer(55)};
  auto found = leaf->search(probe);
  // On a sound leaf 55 would belong at 6, after 0, 10, 20, 30, 40 and 50. Either an error or a
  // different index satisfies this line, while the integrity check below must fail outright.
  EXPECT_FALSE(found && found->index == 6);
  EXPECT_FALSE(leaf->integrity());
}

}  // namespace
}  // namespace qv::tree
