// The index nested-loop join and the existence probe over a tree whose equal
// keys span leaves, with rows deleted and rows written since the leaves were
// built: inner, left, semi and anti joins against a model, and whether a key
// has a live row.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "exec/expr/nodes.h"
#include "exec/join/index_loop.h"
#include "exec/join/key_probe.h"
#include "exec/sort/collect.h"
#include "tree/leaf/encode.h"
#include "tree/testing/tree_fixture.h"

namespace qv::exec {
namespace {

using join::Kind;

std::vector<std::int64_t> ints_of(const OwnedRow& row) {
  std::vector<std::int64_t> out;
  for (const OwnedDatum& d : row) out.push_back(d.kind() == DatumKind::Null ? -999 : d.view().as_integer());
  return out;
}

tree::ColumnSpec typed(tree::PhysicalType type) {
  tree::ColumnSpec c;
  c.type = type;
  return c;
}

// The rows an index nested-loop join of the outer batch gives, joined on its first column.
RowSet joined(Kind kind, tree::PagedTree& tree, pool::Pool& pool, bool rowid, std::vector<std::uint64_t> columns,
              const Batch& outer) {
  auto collect = std::make_unique<ops::collect::Collect>(std::nullopt);
  ops::collect::Collect* rows = collect.get();
  std::vector<expr::tree::EvalPtr> keys;
  keys.push_back(expr::nodes::column(0));
  join::loops::IndexNestedLoopJoin join(kind, tree, pool, std::move(keys), rowid, std::move(columns), std::move(collect));
  EXPECT_TRUE(join.push(outer));
  EXPECT_TRUE(join.finish());
  return rows->rows();
}

TEST(IndexNestedLoop, JoinsOnlyLiveRowsOfEqualKeysAcrossLeaves) {
  tree::testing::TreeFixture fixture(8192);
  tree::testing::CheckedLog log;
  log.logging = true;
  const tree::ColumnSpec int_column = typed(tree::PhysicalType::Int64);
  ASSERT_TRUE(fixture.db->begin_write());
  std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> model;  // k -> seq -> v
  // Key 3 holds a long run over several leaves; its first three quarters are
  // deleted, so a walk that stopped at the first leaf of the run would find nothing.
  for (std::int64_t seq = 0; seq < 6000; ++seq) model[seq % 3 == 0 ? 3 : seq % 40][seq] = seq * 7;
  std::vector<Datum> flat;
  for (const auto& [k, rows] : model)
    for (const auto& [seq, v] : rows) flat.insert(flat.end(), {Datum::integer(k), Datum::integer(seq), Datum::integer(v)});
  const tree::FlatRows source(flat, 3);
  auto built = tree::PagedTree::bulk_build_rows(*fixture.db, &log, 9, {int_column, int_column, int_column}, 2, source);
  ASSERT_TRUE(built) << built.error().detail();
  tree::PagedTree tree = std::move(*built);
  auto put = [&](std::int64_t k, std::int64_t seq, std::int64_t v) {
    const std::vector<Datum> row{Datum::integer(k), Datum::integer(seq), Datum::integer(v)};
    ASSERT_TRUE(tree.put_row(*fixture.db, log, row, false, true, false));
    model[k][seq] = v;
  };
  auto remove = [&](std::int64_t k, std::int64_t seq) {
    const std::vector<Datum> key{Datum::integer(k), Datum::integer(seq)};
    ASSERT_TRUE(tree.delete_key(*fixture.db, log, key));
    model[k].erase(seq);
  };
  for (std::int64_t seq = 0; seq < 4500; seq += 3) remove(3, seq);
  // Key 5 loses every row; key 8 has rows written again after its deletes.
  for (auto [seq, v] : std::map(model[5])) remove(5, seq);
  for (auto [seq, v] : std::map(model[8])) remove(8, seq);
  put(8, 10000, 1);
  put(8, 10001, 2);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 80; ++i) {
    const auto k = static_cast<std::int64_t>(rng() % 45);
    if (!model[k].empty() && rng() % 2) remove(k, model[k].begin()->first);
    else put(k, 20000 + i, i);
  }

  // The fixture holds what it claims: leaves with deleted rows and with pending rows.
  std::size_t tombstoned = 0, pending = 0;
  ASSERT_TRUE(tree.visit_leaves(fixture.db->pool(), [&](const tree::LeafRef& leaf) -> Result<bool> {
    tombstoned += leaf.has_flag(tree::leaf_flag::kTombstones) ? 1 : 0;
    pending += leaf.delta_count() > 0 ? 1 : 0;
    return true;
  }));
  EXPECT_GT(tombstoned, 0u);
  EXPECT_GT(pending, 0u);

  std::vector<Datum> outer_keys;
  for (std::int64_t k = 0; k < 46; ++k) outer_keys.push_back(Datum::integer(k));
  outer_keys.push_back(Datum::null());
  Batch outer;
  outer.columns.push_back(Vector::values(outer_keys));
  outer.rows = outer_keys.size();

  for (Kind kind : {Kind::Inner, Kind::Left, Kind::Semi, Kind::Anti}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::vector<std::vector<std::int64_t>> want, got;
    for (const Datum& d : outer_keys) {
      const bool has = !d.is_null() && model.contains(d.as_integer()) && !model[d.as_integer()].empty();
      const std::int64_t k = d.is_null() ? -999 : d.as_integer();
      if ((kind == Kind::Inner || kind == Kind::Left) && has)
        for (auto [seq, v] : model[k]) want.push_back({k, k, seq, v});
      if (kind == Kind::Left && !has) want.push_back({k, -999, -999, -999});
      if ((kind == Kind::Semi && has) || (kind == Kind::Anti && !has)) want.push_back({k});
    }
    for (const OwnedRow& r : joined(kind, tree, fixture.db->pool(), false, {0, 1, 2}, outer)) got.push_back(ints_of(r));
    std::ranges::sort(want);
    std::ranges::sort(got);
    EXPECT_EQ(got, want);
  }
  for (std::int64_t k = 0; k < 46; ++k) {
    const Datum key = Datum::integer(k);
    auto exists = correlate::key_exists(tree, fixture.db->pool(), std::span<const Datum>(&key, 1));
    ASSERT_TRUE(exists);
    EXPECT_EQ(*exists, model.contains(k) && !model[k].empty()) << k;
  }
}

// A join on the inner table's rowid finds each outer row's row by one
// descent: sorted rows, rows written since the leaves were built, long
// values stored out of line, never a deleted row; a key that is NULL, text
// or real finds nothing. Every kind against a model.
TEST(IndexNestedLoop, RowidJoinsFindOneLiveRowPerOuterRow) {
  tree::testing::TreeFixture fixture(8192);
  tree::testing::CheckedLog log;
  log.logging = true;
  ASSERT_TRUE(fixture.db->begin_write());
  std::map<std::int64_t, std::string> model;
  auto text_for = [](std::int64_t id) {
    return id % 97 == 0 ? std::string(1500 + static_cast<std::size_t>(id % 7), static_cast<char>('a' + id % 26))
                        : "v" + std::to_string(id);
  };
  for (std::int64_t id = 1; id <= 3000; id += 2) model[id] = text_for(id);
  std::vector<Datum> flat;
  for (const auto& [id, v] : model) flat.insert(flat.end(), {Datum::integer(id), Datum::text(v)});
  auto built = tree::PagedTree::bulk_build_rows(*fixture.db, &log, 9, {typed(tree::PhysicalType::Int64), typed(tree::PhysicalType::Text)}, 1,
                                                tree::FlatRows(flat, 2));
  ASSERT_TRUE(built) << built.error().detail();
  tree::PagedTree tree = std::move(*built);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 300; ++i) {
    const auto id = static_cast<std::int64_t>(rng() % 3100);
    if (model.contains(id) && rng() % 2) {
      const std::vector<Datum> key{Datum::integer(id)};
      ASSERT_TRUE(tree.delete_key(*fixture.db, log, key));
      model.erase(id);
    } else {
      std::string v = id % 5 == 0 ? std::string(1800, 'z') + std::to_string(i) : "w" + std::to_string(i);
      const std::vector<Datum> row{Datum::integer(id), Datum::text(v)};
      ASSERT_TRUE(tree.put_row(*fixture.db, log, row, false, true, false));
      model[id] = std::move(v);
    }
  }
  std::size_t tombstoned = 0, pending = 0, out_of_line = 0;
  ASSERT_TRUE(tree.visit_leaves_as_stored(fixture.db->pool(), [&](const tree::LeafRef& leaf) -> Result<bool> {
    tombstoned += leaf.has_flag(tree::leaf_flag::kTombstones) ? 1 : 0;
    pending += leaf.delta_count() > 0 ? 1 : 0;
    out_of_line += leaf.has_flag(tree::leaf_flag::kExtents) ? 1 : 0;
    return true;
  }));
  EXPECT_GT(tombstoned, 0u);
  EXPECT_GT(pending, 0u);
  EXPECT_GT(out_of_line, 0u);

  std::vector<Datum> outer_keys;
  for (std::int64_t id = 0; id < 3100; id += 3) outer_keys.push_back(Datum::integer(id));
  outer_keys.insert(outer_keys.end(), {Datum::null(), Datum::text("7"), Datum::real(9.0)});
  const Batch outer{{Vector::values(outer_keys)}, outer_keys.size(), std::nullopt};
  for (Kind kind : {Kind::Inner, Kind::Left, Kind::Semi, Kind::Anti}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::vector<std::pair<std::string, std::string>> want, got;
    auto shown = [](const OwnedDatum& d) {
      if (d.kind() == DatumKind::Null) return std::string("NULL");
      if (d.kind() == DatumKind::Integer) return std::to_string(d.view().as_integer());
      if (d.kind() == DatumKind::Real) return "r" + std::to_string(d.view().as_real());
      const ByteSpan b = d.view().bytes();
      return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    };
    for (const Datum& d : outer_keys) {
      const std::string k = shown(OwnedDatum::from_datum(d));
      const auto it = d.is_integer() ? model.find(d.as_integer()) : model.end();
      const bool has = it != model.end();
      if ((kind == Kind::Inner || kind == Kind::Left) && has) want.emplace_back(k, it->second);
      if (kind == Kind::Left && !has) want.emplace_back(k, "NULL");
      if ((kind == Kind::Semi && has) || (kind == Kind::Anti && !has)) want.emplace_back(k, "");
    }
    for (const OwnedRow& r : joined(kind, tree, fixture.db->pool(), true, {1}, outer))
      got.emplace_back(shown(r[0]), r.size() > 1 ? shown(r[1]) : "");
    EXPECT_EQ(got, want);
  }
}

// Counts the batches it is handed and keeps their rows.
class CountingSink final : public ops::collect::Sink {
 public:
  Result<bool> push(const Batch& batch) override {
    ++batches;
    return rows.push(batch);
  }
  Result<void> finish() override { return rows.finish(); }
  Result<void> reset() override { return rows.reset(); }
  std::uint64_t batches = 0;
  ops::collect::Collect rows{std::nullopt};
};

// An inner join by rowid gathers its matches of many outer rows into a few
// batches, in the outer rows' order, whichever way the keys run: one after
// another in a leaf (found there without a new descent), across leaves,
// between and past the stored rows, repeated, and over leaves with pending
// and deleted rows. Texts read from a leaf let go stay whole.
TEST(IndexNestedLoop, RowidInnerJoinGathersMatchesInTheOuterOrder) {
  tree::testing::TreeFixture fixture(8192);
  tree::testing::CheckedLog log;
  log.logging = true;
  ASSERT_TRUE(fixture.db->begin_write());
  std::map<std::int64_t, std::string> model;
  for (std::int64_t id = 2; id <= 12000; id += 2) model[id] = "text of " + std::to_string(id * 7);
  std::vector<Datum> flat;
  for (const auto& [id, v] : model) flat.insert(flat.end(), {Datum::integer(id), Datum::text(v)});
  auto built = tree::PagedTree::bulk_build_rows(*fixture.db, &log, 9,
                                                {typed(tree::PhysicalType::Int64), typed(tree::PhysicalType::Text)}, 1,
                                                tree::FlatRows(flat, 2));
  ASSERT_TRUE(built) << built.error().detail();
  tree::PagedTree tree = std::move(*built);
  // Pending rows in some leaves (odd ids written after the build), deleted ones in others.
  for (std::int64_t id = 5001; id < 5400; id += 4) {
    const std::string v = "written " + std::to_string(id);
    const std::vector<Datum> row{Datum::integer(id), Datum::text(v)};
    ASSERT_TRUE(tree.put_row(*fixture.db, log, row, false, true, false));
    model[id] = v;
  }
  for (std::int64_t id = 8000; id < 8600; id += 6) {
    const std::vector<Datum> key{Datum::integer(id)};
    ASSERT_TRUE(tree.delete_key(*fixture.db, log, key));
    model.erase(id);
  }
  std::vector<std::int64_t> ascending, descending, scattered;
  for (std::int64_t id = -3; id <= 12005; ++id) ascending.push_back(id);
  descending.assign(ascending.rbegin(), ascending.rend());
  std::mt19937_64 rng(5);
  for (int i = 0; i < 6000; ++i) scattered.push_back(static_cast<std::int64_t>(rng() % 12100) - 20);
  struct Case {
    const char* name;
    const std::vector<std::int64_t>& keys;
  };
  for (const Case& c : {Case{"ascending", ascending}, Case{"descending", descending}, Case{"scattered", scattered}}) {
    SCOPED_TRACE(c.name);
    std::vector<Datum> outer_keys;
    for (std::int64_t id : c.keys) outer_keys.push_back(Datum::integer(id));
    const Batch outer{{Vector::values(outer_keys)}, outer_keys.size(), std::nullopt};
    auto counting = std::make_unique<CountingSink>();
    CountingSink* sink = counting.get();
    std::vector<expr::tree::EvalPtr> keys;
    keys.push_back(expr::nodes::column(0));
    join::loops::IndexNestedLoopJoin join(Kind::Inner, tree, fixture.db->pool(), std::move(keys), true, {1},
                                          std::move(counting));
    ASSERT_TRUE(join.push(outer));
    ASSERT_TRUE(join.finish());
    std::vector<std::pair<std::int64_t, std::string>> want, got;
    for (std::int64_t id : c.keys)
      if (const auto it = model.find(id); it != model.end()) want.emplace_back(id, it->second);
    for (const OwnedRow& r : sink->rows.rows()) {
      ASSERT_EQ(r.size(), 2u);
      const ByteSpan b = r[1].view().bytes();
      got.emplace_back(r[0].view().as_integer(), std::string(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    EXPECT_EQ(got, want);
    EXPECT_LE(sink->batches, want.size() / kBatchRows + 1);
  }
}

// An inner join by rowid stops gathering once next wants no more.
TEST(IndexNestedLoop, RowidInnerJoinStopsWhenNextWantsNoMore) {
  tree::testing::TreeFixture fixture(8192);
  tree::testing::CheckedLog log;
  tree::PagedTree tree = fixture.empty_tree({typed(tree::PhysicalType::Int64), typed(tree::PhysicalType::Int64)}, 1);
  for (std::int64_t id = 1; id <= 5000; ++id) {
    const std::vector<Datum> row{Datum::integer(id), Datum::integer(id * 3)};
    ASSERT_TRUE(tree.put_row(*fixture.db, log, row, false, true, false));
  }
  std::vector<Datum> outer_keys;
  for (std::int64_t id = 1; id <= 5000; ++id) outer_keys.push_back(Datum::integer(id));
  const Batch outer{{Vector::values(outer_keys)}, outer_keys.size(), std::nullopt};
  for (const std::uint64_t limit : {std::uint64_t{3}, kBatchRows + 5}) {
    auto collect = std::make_unique<ops::collect::Collect>(limit);
    ops::collect::Collect* rows = collect.get();
    std::vector<expr::tree::EvalPtr> keys;
    keys.push_back(expr::nodes::column(0));
    join::loops::IndexNestedLoopJoin join(Kind::Inner, tree, fixture.db->pool(), std::move(keys), true, {1},
                                          std::move(collect));
    auto stopped = join.push(outer);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(*stopped);
    ASSERT_EQ(rows->rows().size(), limit);
    for (std::uint64_t i = 0; i < limit; ++i) {
      EXPECT_EQ(rows->rows()[i][0].view().as_integer(), static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(rows->rows()[i][1].view().as_integer(), static_cast<std::int64_t>(3 * (i + 1)));
    }
  }
}

// Key 2's run begins in a leaf that is mostly key 1's; the rows of key 2 in
// that leaf are deleted (too few for the leaf to be compacted), so the walk
// for key 2 first meets a leaf whose run is all deleted, and its live rows
// are in the leaves after it. Each join reads a fresh tree, so that the
// leaves are read as stored rather than as merged copies (a leaf read twice
// in one state is served merged).
TEST(IndexNestedLoop, WalksPastALeafWhoseRunIsAllDeleted) {
  tree::ColumnSpec int_column;
  int_column.type = tree::PhysicalType::Int64;
  struct Built {
    std::unique_ptr<tree::testing::TreeFixture> fixture;
    tree::testing::CheckedLog log;
    std::optional<tree::PagedTree> tree;
  };
  // Rows (1, seq) for seq below `ones`, then (2, seq) for 2000 more, then five of key 3.
  auto build = [&](std::int64_t ones, Built& b) {
    b.fixture = std::make_unique<tree::testing::TreeFixture>(8192);
    b.log.logging = true;
    ASSERT_TRUE(b.fixture->db->begin_write());
    std::vector<Datum> flat;
    for (std::int64_t seq = 0; seq < ones + 2005; ++seq) {
      const std::int64_t k = seq < ones ? 1 : seq < ones + 2000 ? 2 : 3;
      flat.insert(flat.end(), {Datum::integer(k), Datum::integer(seq), Datum::integer(seq * 3)});
    }
    auto built = tree::PagedTree::bulk_build_rows(*b.fixture->db, &b.log, 9, {int_column, int_column, int_column}, 2,
                                                  tree::FlatRows(flat, 3));
    ASSERT_TRUE(built) << built.error().detail();
    b.tree.emplace(std::move(*built));
  };
  // The sorted keys of each leaf, as stored.
  auto leaves = [](Built& b) {
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> out;
    EXPECT_TRUE(b.tree->visit_leaves_as_stored(b.fixture->db->pool(), [&](const tree::LeafRef& leaf) -> Result<bool> {
      out.emplace_back();
      for (std::uint32_t r = 0; r < leaf.rows(); ++r) {
        QV_TRY(bool deleted, leaf.is_tombstoned(r));
        if (deleted) continue;
        QV_TRY(Datum k, leaf.value(r, 0));
        QV_TRY(Datum seq, leaf.value(r, 1));
        out.back().emplace_back(k.as_integer(), seq.as_integer());
      }
      return true;
    }));
    return out;
  };
  Built probe;
  build(0, probe);
  const std::int64_t per_leaf = static_cast<std::int64_t>(leaves(probe).at(0).size());
  ASSERT_GT(per_leaf, 8);
  // The second leaf: three quarters key 1, then key 2.
  const std::int64_t ones = per_leaf + 3 * per_leaf / 4;
  std::size_t deleted = 0;  // rows of key 2 deleted from the second leaf
  auto prepared = [&](Built& b) {
    deleted = 0;
    build(ones, b);
    const auto stored = leaves(b);
    ASSERT_GE(stored.size(), 3u);
    ASSERT_EQ(stored[1].front().first, 1);
    ASSERT_EQ(stored[1].back().first, 2);
    for (const auto& [k, seq] : stored[1]) {
      if (k != 2) continue;
      const std::vector<Datum> key{Datum::integer(k), Datum::integer(seq)};
      ASSERT_TRUE(b.tree->delete_key(*b.fixture->db, b.log, key));
      ++deleted;
    }
    ASSERT_GT(deleted, 0u);
    // Key 3 keeps no live row, only its deleted ones.
    for (std::int64_t seq = ones + 2000; seq < ones + 2005; ++seq) {
      const std::vector<Datum> key{Datum::integer(3), Datum::integer(seq)};
      ASSERT_TRUE(b.tree->delete_key(*b.fixture->db, b.log, key));
    }
    // The leaf kept its deleted rows marked.
    const auto after = leaves(b);
    ASSERT_EQ(after[1].back().first, 1);
  };
  const std::vector<Datum> outer_keys{Datum::integer(2), Datum::integer(1), Datum::integer(3), Datum::integer(4)};
  for (Kind kind : {Kind::Semi, Kind::Anti, Kind::Inner, Kind::Left}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Built b;
    prepared(b);
    auto collect = std::make_unique<ops::collect::Collect>(std::nullopt);
    ops::collect::Collect* rows = collect.get();
    std::vector<expr::tree::EvalPtr> keys;
    keys.push_back(expr::nodes::column(0));
    join::loops::IndexNestedLoopJoin join(kind, *b.tree, b.fixture->db->pool(), std::move(keys), false, {1},
                                          std::move(collect));
    const Batch outer{{Vector::values(outer_keys)}, outer_keys.size(), std::nullopt};
    ASSERT_TRUE(join.push(outer));
    std::map<std::int64_t, std::size_t> found;  // outer key -> rows out
    for (const OwnedRow& r : rows->rows()) ++found[r[0].view().as_integer()];
    const std::size_t twos = found.contains(2) ? found.at(2) : 0;
    if (kind == Kind::Semi) { EXPECT_EQ(found, (std::map<std::int64_t, std::size_t>{{1, 1}, {2, 1}})); }
    if (kind == Kind::Anti) { EXPECT_EQ(found, (std::map<std::int64_t, std::size_t>{{3, 1}, {4, 1}})); }
    if (kind == Kind::Left) { EXPECT_EQ(found.at(3), 1u); }
    if (kind == Kind::Inner || kind == Kind::Left) { EXPECT_EQ(twos, 2000 - deleted); }
  }
  for (std::int64_t k : {2, 3}) {
    Built b;
    prepared(b);
    const Datum key = Datum::integer(k);
    auto exists = correlate::key_exists(*b.tree, b.fixture->db->pool(), std::span<const Datum>(&key, 1));
    ASSERT_TRUE(exists);
    EXPECT_EQ(*exists, k == 2) << k;
  }
  // The leaf visitor of a semi join, by itself: it goes on past the leaf of deleted rows.
  Built b;
  prepared(b);
  const Datum two = Datum::integer(2);
  const Batch outer{{Vector::values(outer_keys)}, outer_keys.size(), std::nullopt};
  ops::collect::Collect nothing(std::nullopt);
  join::loops::InnerVisit visit;
  visit.outer = &outer;
  visit.outer_width = 1;
  visit.key = std::span<const Datum>(&two, 1);
  visit.columns = {1};
  visit.kind = Kind::Semi;
  visit.next = &nothing;
  ASSERT_TRUE(b.tree->visit_equal(b.fixture->db->pool(), visit.key,
                                  [&](const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) {
                                    return join::loops::inner_leaf_matching(visit, leaf, start, end);
                                  }));
  EXPECT_GT(visit.matches, 0u);
  EXPECT_TRUE(nothing.rows().empty());
}

// A next operator that wants no more rows ends the visit of the inner tree at once.
TEST(IndexNestedLoop, StopsWhenNextWantsNoMore) {
  tree::testing::TreeFixture fixture(8192);
  tree::testing::CheckedLog log;
  tree::ColumnSpec int_column;
  int_column.type = tree::PhysicalType::Int64;
  tree::PagedTree tree = fixture.empty_tree({int_column, int_column}, 2);
  for (std::int64_t seq = 0; seq < 500; ++seq) {
    const std::vector<Datum> row{Datum::integer(1), Datum::integer(seq)};
    ASSERT_TRUE(tree.put_row(*fixture.db, log, row, false, true, false));
  }
  auto collect = std::make_unique<ops::collect::Collect>(3);
  ops::collect::Collect* rows = collect.get();
  std::vector<expr::tree::EvalPtr> keys;
  keys.push_back(expr::nodes::column(0));
  join::loops::IndexNestedLoopJoin join(Kind::Inner, tree, fixture.db->pool(), std::move(keys), false, {1},
                                        std::move(collect));
  const std::vector<Datum> outer_keys{Datum::integer(1), Datum::integer(1)};
  Batch outer{{Vector::values(outer_keys)}, 2, std::nullopt};
  auto stopped = join.push(outer);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(rows->rows().size(), 3u);
}

}  // namespace
}  // namespace qv::exec
