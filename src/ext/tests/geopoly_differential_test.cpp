// geopoly against SQLite 3.53.2's: random polygons inserted into both (some
// with rowids, some without), then the rowids, the bounding boxes the trees
// index and the rows an overlap query keeps compared.
//
// Deliberate differences:
// - _shape is kept as the text or blob the INSERT gave; SQLite stores the
//   polygon as its blob. The comparison reads both through geopoly_json.
// - The overlap query runs here over the rows the module returns (a whole
//   walk), with the scalar library's overlap test, as the engine will.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "base/testing/row_compare.h"
#include "base/testing/sqlite_oracle.h"
#include "ext/testing/test_host.h"
#include "ext/vtab/rtree.h"
#include "scalar/geopoly.h"
#include "value/testing/oracle_cell.h"

namespace qv::ext::testing {
namespace {

std::string polygon_json(std::mt19937& rng) {
  std::uniform_real_distribution<double> at(-100, 100), radius(1, 20);
  const double cx = at(rng), cy = at(rng), r = radius(rng);
  const int n = 3 + static_cast<int>(rng() % 6);
  std::string out = "[";
  std::string first;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * 3.141592653589793 * i / n;
    char buf[64];
    std::snprintf(buf, sizeof buf, "[%.3f,%.3f]", cx + r * std::cos(a), cy + r * std::sin(a));
    if (i == 0) first = buf;
    out += buf;
    out += ',';
  }
  return out + first + "]";
}

TEST(GeopolyDifferential, RowidsBoxesAndOverlapsMatchSqlite) {
  const unsigned seed = std::random_device{}();
  std::printf("geopoly differential seed %u\n", seed);
  std::mt19937 rng(seed);
  oracle::Database sqlite;
  ASSERT_TRUE(sqlite.execute("CREATE VIRTUAL TABLE g USING geopoly(label)").ok());
  TestHost host;
  vtab::RTreeModule module("geopoly", false, true);
  auto made = host.create(module, "g", {"label"});
  ASSERT_TRUE(made);
  vtab::VirtualTable& ours = **made;
  std::vector<std::string> shapes;
  for (int i = 0; i < 300; ++i) {
    const std::string shape = polygon_json(rng);
    const bool given = i % 3 == 0;
    const oracle::Cell rowid = given ? oracle::Cell::of_integer(1000 + i) : oracle::Cell::null();
    const std::vector<oracle::Cell> cells{rowid, oracle::Cell::of_text(shape), oracle::Cell::of_integer(i)};
    ASSERT_TRUE(sqlite.query("INSERT INTO g(rowid, _shape, label) VALUES (?1, ?2, ?3)", cells).status.ok());
    auto r = host.write(ours, vtab::RowInsert{oracle::value_of(rowid), {*Value::owned_text(shape), Value::integer(i)}});
    ASSERT_TRUE(r) << r.error().detail();
  }
  ASSERT_TRUE(host.commit());

  // Rowids, labels and shapes.
  const oracle::QueryResult theirs =
      sqlite.query("SELECT rowid, geopoly_json(_shape), label FROM g ORDER BY rowid");
  ASSERT_TRUE(theirs.status.ok()) << theirs.status.message;
  auto all = host.scan(ours, {});
  ASSERT_TRUE(all);
  std::vector<oracle::Row> rows;
  for (std::size_t i = 0; i < all->rows.size(); ++i) {
    const std::vector<oracle::Cell> shape{oracle::cell_of(all->rows[i][0])};
    const oracle::QueryResult json = sqlite.query("SELECT geopoly_json(?1)", shape);
    rows.push_back({oracle::Cell::of_integer(all->rowids[i]), json.rows.at(0).at(0), oracle::cell_of(all->rows[i][1])});
  }
  EXPECT_TRUE(oracle::same_rows_in_order(rows, theirs.rows)) << "seed " << seed;

  // The boxes indexed: our tree's leaf entries against geopoly_bbox of each shape.
  StoreHost read = host.read_host();
  auto* table = static_cast<vtab::RTreeTable*>(&ours);
  for (std::size_t i = 0; i < all->rowids.size(); i += 17) {
    const std::int64_t rowid = all->rowids[i];
    auto one = host.scan(ours, {{-1, vtab::ConstraintOp::Eq, Value::integer(rowid)}});
    ASSERT_TRUE(one && one->rows.size() == 1);
    const std::optional<std::int64_t> leaf = *table->buffer()->node_of_rowid(read, rowid);
    ASSERT_TRUE(leaf);
    for (const rtree::RTreeEntry& e : rtree::decode_node(**table->buffer()->read_node(read, *leaf), 2)) {
      if (e.id != rowid) continue;
      const std::vector<oracle::Cell> shape{oracle::cell_of(one->rows[0][0])};
      const oracle::QueryResult box = sqlite.query("SELECT geopoly_json(geopoly_bbox(?1))", shape);
      const Value box_text = *Value::owned_text(box.rows.at(0).at(0).bytes);
      const auto bbox = Polygon::parse(&box_text);
      ASSERT_TRUE(bbox);
      const BoundingBox b = bbox->bounds();
      EXPECT_EQ(e.corners, (std::vector<double>{b.min_x, b.max_x, b.min_y, b.max_y})) << "rowid " << rowid;
    }
  }

  // Overlap queries: SQLite's geopoly_overlap on its table, the scalar test on our rows.
  for (int q = 0; q < 20; ++q) {
    const std::string query = polygon_json(rng);
    const std::vector<oracle::Cell> param{oracle::Cell::of_text(query)};
    const oracle::QueryResult expected =
        sqlite.query("SELECT rowid FROM g WHERE geopoly_overlap(_shape, ?1) ORDER BY rowid", param);
    ASSERT_TRUE(expected.status.ok());
    const Value query_value = *Value::owned_text(query);
    const std::optional<Polygon> qp = Polygon::parse(&query_value);
    ASSERT_TRUE(qp);
    std::vector<oracle::Row> got;
    for (std::size_t i = 0; i < all->rows.size(); ++i) {
      const std::optional<Polygon> p = Polygon::parse(&all->rows[i][0]);
      if (p && geopoly::overlap(*p, *qp) != 0) got.push_back({oracle::Cell::of_integer(all->rowids[i])});
    }
    EXPECT_TRUE(oracle::same_rows_in_order(got, expected.rows)) << "seed " << seed << " query " << query;
  }
}

}  // namespace
}  // namespace qv::ext::testing
