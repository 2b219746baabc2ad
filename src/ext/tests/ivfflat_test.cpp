// ivfflat through the test host: options, writes and their refusals, the
// training schedule, and searches: exact before training, within the probed
// lists after it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "ext/testing/test_host.h"
#include "ext/vtab/ivfflat.h"

namespace qv::ext::testing {
namespace {

using vtab::ConstraintOp;

// Packs the floats end to end in native byte order, four bytes each, then appends extra filler
// bytes of 0xAB, so a test can make a blob longer than its vector.
Value vec(const std::vector<float>& v, std::size_t extra = 0) {
  ByteVec bytes(4 * v.size() + extra, 0xAB);
  std::memcpy(bytes.data(), v.data(), 4 * v.size());
  return *Value::owned_blob(bytes);
}

TEST(IvfFlat, Options) {
  struct Case {
    std::vector<std::string> arguments;
    ivfflat::Options expected;
    std::string error;  // empty: accepted
  };
  // Expected values run dims, lists, probes. Zero lists or probes rise to 1, and probes are capped
  // at lists, so 10 probes over 4 lists become 4. Names match in any case, blanks and nested
  // quotes are stripped, unknown arguments are ignored and a later dims wins. Errors repeat the
  // name as it was typed. 18446744073709551616 is 2^64, one past the largest 64-bit unsigned
  // number, and dims=0 is refused like a missing dims.
  const Case cases[] = {
      {{"dims=3"}, {3, 100, 1}, ""},
      {{"dims=3", "lists=0", "probes=0"}, {3, 1, 1}, ""},
      {{"dims=3", "lists=4", "probes=10"}, {3, 4, 4}, ""},
      {{" DIMS = '3' "}, {3, 100, 1}, ""},
      {{"dimensions=\"'8'\"", "source=t", "junk"}, {8, 100, 1}, ""},
      {{"dims=+5", "dims=6"}, {6, 100, 1}, ""},
      {{"Dims=-3"}, {}, "ivfflat: Dims must be a number, not -3"},
      {{"dims=3", "lists=1 0"}, {}, "ivfflat: lists must be a number, not 1 0"},
      {{"dims=18446744073709551616"}, {}, "ivfflat: dims must be a number, not 18446744073709551616"},
      {{"lists=8"}, {}, "ivfflat: an index needs dims=N, the width of its vectors"},
      {{}, {}, "ivfflat: an index needs dims=N, the width of its vectors"},
      {{"dims=0"}, {}, "ivfflat: an index needs dims=N, the width of its vectors"},
  };
  for (const Case& c : cases) {
    auto got = ivfflat::parse_options(c.arguments);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().detail();
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().code(), PrimaryCode::Misuse);
      EXPECT_EQ(got.error().detail(), c.error);
    }
  }
  // A zero or empty vector has no direction, so its distance is fixed at 1 instead of coming from
  // a division by zero.
  EXPECT_EQ(ivfflat::cosine_distance({0, 0}, {1, 1}), 1.0);
  EXPECT_EQ(ivfflat::cosine_distance({}, {}), 1.0);
  EXPECT_NEAR(ivfflat::cosine_distance({1, 0}, {-1, 0}), 2.0, 1e-12);
}

// An index named v on its own host. The table pointer is borrowed from the host, so after a
// reconnect it has to be set again before put or search is used.
struct Index {
  TestHost host;
  vtab::IvfFlatModule module;
  vtab::IvfFlatTable* table = nullptr;
  explicit Index(std::vector<std::string> args) {
    auto made = host.create(module, "v", std::move(args));
    EXPECT_TRUE(made) << made.error().detail();
    table = static_cast<vtab::IvfFlatTable*>(*made);
  }
  // Only the last of the four columns, the vector, is given. Putting a rowid that is already there
  // replaces its vector.
  Result<std::optional<std::int64_t>> put(std::int64_t rowid, Value vector) {
    return host.write(*table, vtab::RowInsert{Value::integer(rowid), {Value::null(), Value::null(), Value::null(), vector}});
  }
  // Asks as a query would: column 3 equals the query vector, column 2 equals k, ordered by column
  // 4. The plan must consume that order, because the rowids are returned as they come, with no
  // sort here. Column 0 has to spell the same rowid as text.
  std::vector<std::int64_t> search(const std::vector<float>& q, std::int64_t k) {
    auto got = host.scan(*table, {{3, ConstraintOp::Eq, vec(q)}, {2, ConstraintOp::Eq, Value::integer(k)}}, {{4, false}});
    EXPECT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got->plan.order_by_consumed);
    std::vector<std::int64_t> out = got->rowids;
    for (std::size_t i = 0; i < got->rows.size(); ++i) {
      EXPECT_EQ(got->rows[i][0].bytes().view(), std::to_string(out[i]));
    }
    return out;
  }
  std::uint32_t root(std::string_view suffix) { return *host.arguments("v")->shadow(suffix); }
};

TEST(IvfFlat, WritesRefusalsAndTraining) {
  Index ix({"dims=2", "lists=2", "probes=1"});
  MemoryShadowStore& store = ix.host.store();
  ASSERT_TRUE(ix.put(1, vec({1, 0}, 2)));  // extra bytes are kept
  EXPECT_EQ(store.row_count(ix.root("centroid")), 0u);
  EXPECT_EQ((*store.read_row(ix.root("row"), 1))->at(2).span().size(), 10u);
  // Seven bytes hold one whole float, hence the 1 in the message.
  auto narrow = ix.put(2, *Value::owned_blob(ByteVec(7, 0)));
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().detail(), "ivfflat: this index holds vectors of 2 dimensions, not 1");
  auto no_rowid = ix.host.write(*ix.table, vtab::RowInsert{Value::null(), {Value::null(), Value::null(), Value::null(), vec({1, 1})}});
  ASSERT_FALSE(no_rowid);
  EXPECT_EQ(no_rowid.error().detail(), "ivfflat: a row needs the table row's own rowid");
  auto bad_delete = ix.host.write(*ix.table, vtab::RowDelete{*Value::owned_text("x")});
  ASSERT_FALSE(bad_delete);
  EXPECT_EQ(bad_delete.error().detail(), "ivfflat: a delete needs a rowid");
  // The second row trains two centroids and rewrites the rows without their extra bytes.
  ASSERT_TRUE(ix.put(2, vec({0, 1})));
  // built is the number of rows the last training saw. Training waited for this second row because
  // two lists need two centroids.
  EXPECT_EQ(ix.table->built(), 2u);
  EXPECT_EQ(store.row_count(ix.root("centroid")), 2u);
  EXPECT_EQ((*store.read_row(ix.root("row"), 1))->at(2).span().size(), 8u);
  auto config = store.read_row(ix.root("config"), 94094974);
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((**config)[2].bytes().view(), "2");
  ASSERT_TRUE(ix.put(3, vec({1, 0.1f})));
  EXPECT_EQ(ix.table->built(), 2u);  // three rows: not yet doubled
  ASSERT_TRUE(ix.put(4, vec({0.1f, 1})));
  // Four rows are twice the two last trained on, so this write trains again.
  EXPECT_EQ(ix.table->built(), 4u);
  // A NULL vector takes the row out of the index.
  ASSERT_TRUE(ix.host.write(*ix.table, vtab::RowInsert{Value::integer(4), {Value::null(), Value::null(), Value::null(), Value::null()}}));
  EXPECT_FALSE(store.read_row(ix.root("row"), 4)->has_value());
  // Only the nearest list is probed.
  EXPECT_EQ(ix.search({1, 0}, 10), (std::vector<std::int64_t>{1, 3}));
  // A k of 0 still returns one row.
  EXPECT_EQ(ix.search({1, 0}, 0), std::vector<std::int64_t>{1});
  // A query of the wrong width finds nothing, where a write of the wrong width is an error.
  EXPECT_EQ(ix.search({1, 0, 0}, 5), std::vector<std::int64_t>{});
  auto without = ix.host.scan(*ix.table, {});
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->rows.empty());
  // A new table object recovers the trained count from the config row.
  ASSERT_TRUE(ix.host.commit());
  auto again = ix.host.reconnect("v");
  ASSERT_TRUE(again);
  ix.table = static_cast<vtab::IvfFlatTable*>(*again);
  ASSERT_TRUE(ix.put(5, vec({1, 1})));
  // Rows 1, 2, 3 and 5 make four, still short of the eight that would double the trained count.
  EXPECT_EQ(ix.table->built(), 4u);
}

TEST(IvfFlat, UntrainedSearchIsExact) {
  // The seed changes on each run, so it is printed to let a failure be repeated.
  const unsigned seed = std::random_device{}();
  std::printf("ivfflat seed %u\n", seed);
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  Index ix({"dims=8", "lists=1"});  // one list: never any centroid
  std::vector<std::vector<float>> rows;
  for (int r = 0; r < 200; ++r) {
    std::vector<float> v(8);
    for (float& x : v) x = g(rng);
    rows.push_back(v);
    ASSERT_TRUE(ix.put(r + 1, vec(v)));
  }
  EXPECT_EQ(ix.host.store().row_count(ix.root("centroid")), 0u);
  for (int q = 0; q < 20; ++q) {
    std::vector<float> query(8);
    for (float& x : query) x = g(rng);
    std::vector<std::pair<double, std::int64_t>> all;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      all.emplace_back(ivfflat::cosine_distance(query, rows[r]), static_cast<std::int64_t>(r + 1));
    }
    // Pairs sort by distance and then by rowid, which settles equal distances.
    std::sort(all.begin(), all.end());
    std::vector<std::int64_t> expected;
    for (int i = 0; i < 10; ++i) expected.push_back(all[i].second);
    EXPECT_EQ(ix.search(query, 10), expected) << "seed " << seed;
  }
}

}  // namespace
}  // namespace qv::ext::testing

namespace qv::ext::testing {
namespace {

// Clustered vectors; queries between two clusters have neighbours in two lists.
TEST(IvfFlat, ProbesBoundWhatASearchReads) {
  // A fixed seed keeps the data the same from run to run, which the recall limits at the end
  // depend on.
  std::mt19937 rng(57);
  std::normal_distribution<float> g;
  constexpr std::size_t kDims = 16, kClusters = 16, kPerCluster = 100;
  std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDims));
  for (auto& c : centres)
    for (float& x : c) x = 4 * g(rng);
  std::vector<std::vector<float>> rows;
  for (std::size_t r = 0; r < kClusters * kPerCluster; ++r) {
    // Rows take the clusters in turn, so the early trainings already see all sixteen.
    std::vector<float> v = centres[r % kClusters];
    for (float& x : v) x += g(rng);
    rows.push_back(std::move(v));
  }
  std::vector<std::vector<float>> queries;
  for (std::size_t q = 0; q < 40; ++q) {
    std::vector<float> v(kDims);
    const auto& a = centres[q % kClusters];
    // The two clusters always differ: their numbers are 6q + 3 apart, which is odd and so never a
    // multiple of 16. Query 0 lies between 0 and 3, query 1 between 1 and 10.
    const auto& b = centres[(q * 7 + 3) % kClusters];
    for (std::size_t i = 0; i < kDims; ++i) v[i] = 0.5f * (a[i] + b[i]) + 0.3f * g(rng);
    queries.push_back(std::move(v));
  }
  // Builds a new index from the same rows in the same order, so only probes varies. The result is
  // the share of the true ten nearest found over the 40 queries, out of 400.
  const auto recall_at = [&](int probes) {
    Index ix({"dims=16", "lists=16", "probes=" + std::to_string(probes)});
    for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_TRUE(ix.put(static_cast<std::int64_t>(r + 1), vec(rows[r])));
    std::size_t found = 0;
    for (const auto& q : queries) {
      std::vector<std::pair<double, std::int64_t>> all;
      for (std::size_t r = 0; r < rows.size(); ++r)
        all.emplace_back(ivfflat::cosine_distance(q, rows[r]), static_cast<std::int64_t>(r + 1));
      std::sort(all.begin(), all.end());
      const auto got = ix.search(q, 10);
      for (std::size_t i = 0; i < 10; ++i) found += std::count(got.begin(), got.end(), all[i].second);
    }
    return static_cast<double>(found) / static_cast<double>(10 * queries.size());
  };
  const double one = recall_at(1), eight = recall_at(8), all = recall_at(16);
  // One probe has to miss some neighbours, or the comparison with eight would show nothing.
  EXPECT_LT(one, 0.95);
  EXPECT_LT(one, eight);
  EXPECT_GE(eight, 0.97);
  // Sixteen probes read all sixteen lists, so the search is exact.
  EXPECT_EQ(all, 1.0);
}

// The lists held in memory follow the writes and forget what a rollback undoes.
TEST(IvfFlat, SearchesFollowWritesAndRollbacks) {
  // With as many probes as lists every list is read, so the results don't depend on how training
  // split the rows.
  Index ix({"dims=2", "lists=2", "probes=2"});
  // The angle to {1, 0} grows with r, so the nearest rows come in rowid order.
  for (std::int64_t r = 1; r <= 8; ++r) ASSERT_TRUE(ix.put(r, vec({1.0f, 0.1f * static_cast<float>(r)})));
  EXPECT_EQ(ix.search({1, 0}, 3), (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_TRUE(ix.host.write(*ix.table, vtab::RowDelete{Value::integer(1)}));
  // The opposite direction is at distance 2, the farthest possible, so row 3 leaves the top three.
  ASSERT_TRUE(ix.put(3, vec({-1, 0})));  // moved away
  EXPECT_EQ(ix.search({1, 0}, 3), (std::vector<std::int64_t>{2, 4, 5}));
  // Sets the point the rollback returns to; without it the delete of row 1 and the move of row 3
  // would be undone too.
  ASSERT_TRUE(ix.host.commit());
  ASSERT_TRUE(ix.put(9, vec({1, 0})));
  EXPECT_EQ(ix.search({1, 0}, 1), (std::vector<std::int64_t>{9}));
  ASSERT_TRUE(ix.host.rollback());
  // Row 9 is gone, but the delete of row 1 was committed, which leaves row 2 nearest.
  EXPECT_EQ(ix.search({1, 0}, 1), (std::vector<std::int64_t>{2}));
}

}  // namespace
}  // namespace qv::ext::testing
