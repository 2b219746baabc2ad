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
#include "exec/ops/collect.h"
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

TEST(IndexNestedLoop, JoinsOnlyLiveRowsOfEqualKeysAcrossLeaves) {
  tree::testing::TreeFixture fixture(8192);
  tree::testing::CheckedLog log;
  log.logging = true;
  tree::ColumnSpec int_column;
  int_column.type = tree::PhysicalType::Int64;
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
    auto collect = std::make_unique<ops::collect::Collect>(std::nullopt);
    ops::collect::Collect* rows = collect.get();
    std::vector<expr::tree::EvalPtr> keys;
    keys.push_back(expr::nodes::column(0));
    join::loops::IndexNestedLoopJoin join(kind, tree, fixture.db->pool(), std::move(keys), false, {0, 1, 2},
                                          std::move(collect));
    ASSERT_TRUE(join.push(outer));
    ASSERT_TRUE(join.finish());
    std::vector<std::vector<std::int64_t>> want, got;
    for (const Datum& d : outer_keys) {
      const bool has = !d.is_null() && model.contains(d.as_integer()) && !model[d.as_integer()].empty();
      const std::int64_t k = d.is_null() ? -999 : d.as_integer();
      if ((kind == Kind::Inner || kind == Kind::Left) && has)
        for (auto [seq, v] : model[k]) want.push_back({k, k, seq, v});
      if (kind == Kind::Left && !has) want.push_back({k, -999, -999, -999});
      if ((kind == Kind::Semi && has) || (kind == Kind::Anti && !has)) want.push_back({k});
    }
    for (const OwnedRow& r : rows->rows()) got.push_back(ints_of(r));
    std::ranges::sort(want);
    std::ranges::sort(got);
    EXPECT_EQ(got, want);
  }
  for (std::int64_t k = 0; k < 46; ++k) {
    const Datum key = Datum::integer(k);
    auto exists = join::loops::key_exists(tree, fixture.db->pool(), std::span<const Datum>(&key, 1));
    ASSERT_TRUE(exists);
    EXPECT_EQ(*exists, model.contains(k) && !model[k].empty()) << k;
  }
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
