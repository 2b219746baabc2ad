// rtree and rtree_i32 through the test host: the argument and node formats,
// the shadow rows a creation and a sync leave, and a model test of random
// writes, savepoints and rollbacks against brute force, with the integrity
// check clean after every sync.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>

#include "ext/testing/test_host.h"
#include "ext/vtab/rtree.h"

namespace qv::ext::testing {
namespace {

using vtab::ConstraintOp;

// Tests the R-tree from its formats up to whole tables: argument parsing, coordinate rounding and
// node blobs first, then tables driven through a test host. Writes gather in the table's buffer
// and reach the shadow tables node, rowid and parent when the host commits or the table syncs, so
// many checks depend on whether a commit came before them. Tree bundles the host, module and table
// for these tests. Expected results come from fixed numbers, from a std::map model or, for the
// sync order, from a store that records writes.
TEST(RTreeFormat, ArgumentsColumnsAndAuxiliaries) {
  struct Case {
    std::vector<std::string> arguments;
    std::size_t columns;  // 0: refused
    std::size_t auxiliary;
  };
  // Names starting with + are auxiliary and do not count towards the limit, even between two
  // corners. The two long refused lists have 12 columns, an even number, and 13, which is odd but
  // above 11.
  const Case cases[] = {
      {{"id", "minX", "maxX"}, 3, 0},
      {{"id", "x0", "x1", "y0", "y1", "z0", "z1", "u0", "u1", "w0", "w1"}, 11, 0},
      {{"id", "x0"}, 0, 0},
      {{"id", "x0", "x1", "y0"}, 0, 0},
      {{"id", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}, 0, 0},
      {{"id", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}, 0, 0},
      {{"id", "x0", "+label", "x1"}, 3, 1},
      {{"id INTEGER PRIMARY KEY", " a REAL", "b\tREAL", "+"}, 3, 1},
  };
  for (const Case& c : cases) {
    auto parsed = rtree::parse_arguments(c.arguments);
    if (c.columns == 0) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().detail(), "an rtree table needs an odd number of columns between 3 and 11");
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->columns.size(), c.columns);
    EXPECT_EQ(parsed->auxiliary.size(), c.auxiliary);
  }
  // A column keeps only the first word of its argument, whether a space or a tab follows, and
  // leading blanks are dropped. A bare + gives an auxiliary column with an empty name.
  auto typed = rtree::parse_arguments({"id INTEGER PRIMARY KEY", " a REAL", "b\tREAL", "+"});
  EXPECT_EQ(typed->columns, (std::vector<std::string>{"id", "a", "b"}));
  EXPECT_EQ(typed->auxiliary, std::vector<std::string>{""});
}

TEST(RTreeFormat, CoordinatesNodeSizesAndBlobs) {
  // No float equals 0.1; the nearest one lies just above it. Upper and Plain keep that one, while
  // Lower moves below 0.1, so the stored box still encloses the given one.
  const Value tenth = Value::real(0.1);
  EXPECT_EQ(rtree::coordinate_of(&tenth, false, rtree::Bound::Lower), 0.09999998658895493);
  EXPECT_EQ(rtree::coordinate_of(&tenth, false, rtree::Bound::Upper), 0.10000000149011612);
  EXPECT_EQ(rtree::coordinate_of(&tenth, false, rtree::Bound::Plain), 0.10000000149011612);
  const Value padded = *Value::owned_text(" 12.5 ");
  const Value word = *Value::owned_text("abc");
  const Value blob = *Value::owned_blob(ByteSpan());
  const Value null;
  EXPECT_EQ(rtree::coordinate_of(&padded, false, rtree::Bound::Plain), 12.5);
  // Text that is no number, a blob and NULL all read as 0, as does a missing value, passed as a
  // null pointer. Padded numeric text is read as its number.
  for (const Value* v : {&word, &blob, &null}) EXPECT_EQ(rtree::coordinate_of(v, false, rtree::Bound::Lower), 0);
  EXPECT_EQ(rtree::coordinate_of(nullptr, false, rtree::Bound::Lower), 0);
  const Value half = Value::real(2.5), minus_half = Value::real(-2.5), big = Value::integer(16777217);
  // For the integer kind the bound makes no difference: halves go away from zero, so even a Lower
  // of 2.5 becomes 3.
  EXPECT_EQ(rtree::coordinate_of(&half, true, rtree::Bound::Lower), 3);
  // Beyond the float range: an infinity, as the conversion rounds (SQLite's
  // rtree stores the same; the nudge cannot bring it back into range).
  const Value huge = Value::real(1e300), tiny = Value::real(-1e300);
  EXPECT_EQ(rtree::coordinate_of(&huge, false, rtree::Bound::Upper), HUGE_VAL);
  EXPECT_EQ(rtree::coordinate_of(&tiny, false, rtree::Bound::Lower), -HUGE_VAL);
  EXPECT_EQ(rtree::coordinate_of(&huge, false, rtree::Bound::Lower), HUGE_VAL);
  const Value edge = Value::real(3.4028235e38);  // just above the largest float: rounds to it
  EXPECT_EQ(rtree::coordinate_of(&edge, false, rtree::Bound::Plain), 3.4028234663852886e38);
  EXPECT_EQ(rtree::coordinate_of(&minus_half, true, rtree::Bound::Upper), -3);
  // rtree_i32 keeps the whole number; the node stores the nearest float.
  ByteVec node(rtree::new_node_size(1, std::nullopt), 0);
  // 16777217 is 2^24 + 1, the first whole number a float cannot hold. It lies halfway between two
  // floats and rounds to the even one, 16777216.
  rtree::encode_node(node, 0, {{{rtree::coordinate_of(&big, true, rtree::Bound::Lower), 1}, 7}});
  EXPECT_EQ(rtree::decode_node(node, 1)[0].corners[0], 16777216);

  // A node is a 4-byte header plus cells of 8 bytes for the id and 8 per dimension. Without a page
  // size there is room for 51 cells: 4 + 51 * 16 = 820 for one dimension, 4 + 51 * 24 = 1228 for
  // two.
  EXPECT_EQ(rtree::new_node_size(1, std::nullopt), 820u);
  EXPECT_EQ(rtree::new_node_size(2, std::nullopt), 1228u);
  EXPECT_EQ(rtree::new_node_size(5, std::nullopt), 2452u);
  // A page of 512 gives 4 + 18 * 24 = 436 bytes, whole cells only. A page of 100 still gives room
  // for two cells.
  EXPECT_EQ(rtree::new_node_size(2, 512), 436u);
  EXPECT_EQ(rtree::new_node_size(2, 100), 2 * 24 + 4u);
  EXPECT_EQ(rtree::capacity(1228, 2), 51u);
  // A larger blob does not raise the capacity above 51 cells.
  EXPECT_EQ(rtree::capacity(100000, 2), 51u);
  // Two bytes are less than the header, so the node decodes as empty instead of being read past
  // its end.
  EXPECT_TRUE(rtree::decode_node(ByteVec{0, 1}, 2).empty());
  // An entry reaching past the end is skipped.
  ByteVec short_node(4 + 24 + 10, 0);
  // Sets the low byte of the cell count to 2, though the blob holds one full cell of 24 bytes and
  // only 10 bytes of the next.
  short_node[3] = 2;
  EXPECT_EQ(rtree::decode_node(short_node, 2).size(), 1u);
  // A NaN corner is ignored and the other box decides: the first maximum is 1 from {1, NAN} and
  // the second minimum is 2 from {NAN, 2}.
  EXPECT_EQ(rtree::union_box({{{0, 1, NAN, 5}, 1}, {{-1, NAN, 2, 3}, 2}}), (std::vector<double>{-1, 1, 2, 5}));
}

// One table t with the host and module it runs on. The table pointer is borrowed from the host and
// is good only as long as this object lives.
struct Tree {
  TestHost host;
  vtab::RTreeModule module;
  vtab::RTreeTable* table = nullptr;

  Tree(std::vector<std::string> columns, bool integer, std::optional<std::uint64_t> page_size = std::nullopt)
      : host(page_size), module(integer ? "rtree_i32" : "rtree", integer) {
    auto made = host.create(module, "t", std::move(columns));
    EXPECT_TRUE(made) << made.error().to_string();
    table = static_cast<vtab::RTreeTable*>(*made);
  }
  // Finds the root number of a shadow table by its suffix, such as node, rowid or parent. The
  // suffix must exist, as the result is dereferenced unchecked.
  std::uint32_t root(std::string_view suffix) const { return *host.arguments("t")->shadow(suffix); }
  // The id can come in two ways: as the first of the values, where row() puts it, or as the
  // separate rowid. The tests use either one with the other NULL; with both NULL the table picks
  // the id. The result needs two dereferences, one for the Result and one for the optional.
  Result<std::optional<std::int64_t>> insert(std::vector<Value> values, Value rowid = Value::null()) {
    return host.write(*table, vtab::RowInsert{std::move(rowid), std::move(values)});
  }
};

// Builds the values of an insert: the id first, then the corners in minimum, maximum pairs.
// Auxiliary values are appended by the caller.
std::vector<Value> row(std::initializer_list<double> corners, Value id = Value::null()) {
  std::vector<Value> out{std::move(id)};
  for (double c : corners) out.push_back(Value::real(c));
  return out;
}

TEST(RTree, CreationWritesAnEmptyRootAndSyncWritesTheLinks) {
  Tree t({"id", "x0", "x1", "y0", "y1", "+label"}, false);
  MemoryShadowStore& store = t.host.store();
  auto root = store.read_row(t.root("node"), 1);
  ASSERT_TRUE(root && *root);
  // Nothing has been committed yet: creation itself stores the root, and at full size although it
  // has no cells. The two link tables stay empty until rows are written.
  ASSERT_EQ((**root)[1].span().size(), 1228u);
  EXPECT_EQ(store.row_count(t.root("rowid")), 0u);
  EXPECT_EQ(store.row_count(t.root("parent")), 0u);

  std::vector<Value> first = row({0, 1, 0, 1});
  first.push_back(*Value::owned_text("first"));
  EXPECT_EQ(**t.insert(first), 1);
  ASSERT_TRUE(t.host.commit());
  auto link = store.read_row(t.root("rowid"), 1);
  ASSERT_TRUE(link && *link);
  EXPECT_EQ((**link)[1].as_integer(), 1);  // the leaf is node 1
  EXPECT_EQ((**link)[2].bytes().view(), "first");

  // The 52nd row splits the root into nodes 2 and 3, the rows with the
  // largest centres going to node 2.
  for (int i = 2; i <= 52; ++i) ASSERT_TRUE(t.insert(row({double(i), double(i), 0, 1})));
  ASSERT_TRUE(t.host.commit());
  EXPECT_FALSE(*t.table->integrity(*std::make_unique<StoreHost>(t.host.read_host())));
  StoreHost read = t.host.read_host();
  auto node1 = t.table->buffer()->read_node(read, 1);
  ASSERT_TRUE(node1 && *node1);
  // Node 1 remains the root after the split. It is rewritten as an interior node of height 1,
  // whose cells carry child node numbers in place of rowids.
  EXPECT_EQ(rtree::height_of(**node1), 1);
  const auto entries = rtree::decode_node(**node1, 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, 3);
  EXPECT_EQ(entries[1].id, 2);
  // The 52 rows are divided evenly, 26 to a leaf.
  EXPECT_EQ(rtree::decode_node(**t.table->buffer()->read_node(read, 2), 2).size(), 26u);
  EXPECT_EQ(*(*t.table->buffer()->node_of_rowid(read, 52)), 2);
  EXPECT_EQ(*(*t.table->buffer()->node_of_rowid(read, 1)), 3);
  // The parent table maps a child node to the node above it, here 2 to 1.
  EXPECT_EQ((*store.read_row(t.root("parent"), 2))->at(1).as_integer(), 1);
  // The auxiliary value of row 1 survived its move into node 3.
  auto moved = store.read_row(t.root("rowid"), 1);
  EXPECT_EQ((**moved)[2].bytes().view(), "first");
}

TEST(RTree, WriteErrorsRollbackAndQueries) {
  Tree t({"id", "x0", "x1"}, false);
  auto flipped = t.insert(row({5, 4}, Value::integer(1)));
  ASSERT_FALSE(flipped);
  EXPECT_EQ(flipped.error().code(), PrimaryCode::Constraint);
  EXPECT_EQ(flipped.error().detail(), "rtree constraint failed: a minimum is greater than its maximum");
  // Equal corners are accepted; only a minimum above its maximum is refused.
  EXPECT_EQ(**t.insert(row({4, 4}, Value::integer(3))), 3);
  // Row 3 has not been committed, so the uniqueness check has to see buffered rows as well as
  // stored ones.
  auto twice = t.insert(row({1, 2}, Value::integer(3)));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().detail(), "UNIQUE constraint failed: id");
  EXPECT_EQ(**t.insert(row({1, 2}, Value::integer(7))), 7);
  ASSERT_TRUE(t.host.commit());
  ASSERT_TRUE(t.host.write(*t.table, vtab::RowDelete{Value::integer(7)}));
  EXPECT_EQ(**t.insert(row({1, 2})), 8);  // past the deleted 7
  ASSERT_TRUE(t.host.rollback());
  // The rollback undoes both the deletion of 7 and the insertion of 8, leaving rows 3 and 7.
  EXPECT_EQ(t.host.store().row_count(t.root("rowid")), 2u);
  // A savepoint's rollback throws away the whole buffer, inserts before it included.
  ASSERT_TRUE(t.insert(row({10, 11}, Value::integer(20))));
  // Row 20 went in before this savepoint and is among the final rowids, while row 21 is not. The
  // state at the savepoint therefore has to outlive the emptied buffer.
  ASSERT_TRUE(t.host.savepoint(1));
  ASSERT_TRUE(t.insert(row({12, 13}, Value::integer(21))));
  ASSERT_TRUE(t.host.rollback_to(1));
  ASSERT_TRUE(t.host.commit());
  auto all = t.host.scan(*t.table, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->rowids, (std::vector<std::int64_t>{3, 7, 20}));
  EXPECT_EQ(all->plan.index_number, 0);
  EXPECT_EQ(all->plan.estimated_cost, 2000000);

  auto by_rowid = t.host.scan(*t.table, {{-1, ConstraintOp::Eq, Value::integer(7)}});
  ASSERT_TRUE(by_rowid);
  EXPECT_EQ(by_rowid->plan.index_number, 1);
  EXPECT_EQ(by_rowid->rowids, std::vector<std::int64_t>{7});
  // Equality on the id column is not planned like equality on the rowid: it gets plan 0, the full
  // scan, and the condition still narrows the result to one row.
  auto by_id = t.host.scan(*t.table, {{0, ConstraintOp::Eq, Value::integer(7)}});
  EXPECT_EQ(by_id->plan.index_number, 0);
  EXPECT_EQ(by_id->rowids, std::vector<std::int64_t>{7});
  auto point = t.host.scan(*t.table, {{1, ConstraintOp::Eq, Value::integer(4)}});
  EXPECT_EQ(point->plan.index_string, "=1");
  EXPECT_EQ(point->rowids, std::vector<std::int64_t>{3});
}

TEST(RTree, RegionPlans) {
  Tree t({"id", "x0", "x1", "y0", "y1"}, false);
  // Only the first two conditions can be used. Column 5 lies past the last corner, which is column
  // 4, and Ne is not a region test, so neither appears in the index string.
  vtab::IndexQuery q({{2, ConstraintOp::Ge, true}, {3, ConstraintOp::Lt, true}, {5, ConstraintOp::Eq, true},
                      {1, ConstraintOp::Ne, true}},
                     {});
  ASSERT_TRUE(t.table->best_index(q));
  EXPECT_EQ(q.index_number, 2);
  EXPECT_EQ(q.index_string, "G2<3");
  EXPECT_EQ(q.estimated_cost, 250);
  EXPECT_EQ(q.estimated_rows, 250);
  // Without omit, the caller tests the condition again on the rows it gets.
  EXPECT_FALSE(q.usage[0].omit);
  Tree five({"id", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, false);
  // With five dimensions the last corner is column 10, so column 11 is dropped here as column 5
  // was above.
  vtab::IndexQuery last({{10, ConstraintOp::Le, true}, {11, ConstraintOp::Eq, true}}, {});
  ASSERT_TRUE(five.table->best_index(last));
  EXPECT_EQ(last.index_string, "L9");
}

TEST(RTree, IntegrityReportsBrokenLinks) {
  Tree t({"id", "x0", "x1"}, false);
  // 60 rows exceed the 51 cells of one node, so the tree has a root above its leaves.
  for (int i = 1; i <= 60; ++i) ASSERT_TRUE(t.insert(row({double(i), double(i) + 1})));
  ASSERT_TRUE(t.host.commit());
  StoreHost host = t.host.write_host();
  EXPECT_FALSE(*t.table->integrity(host));
  // Damages two links in different ways, one pointing to a wrong node and one removed. Both must
  // show up in a single report, joined by a semicolon.
  ASSERT_TRUE(t.table->buffer()->set_rowid_node(7, 99));
  ASSERT_TRUE(t.table->buffer()->clear_rowid(8));
  auto report = t.table->integrity(host);
  ASSERT_TRUE(report && *report);
  EXPECT_NE(report->value().find("row 7 is not recorded in node"), std::string::npos) << **report;
  EXPECT_NE(report->value().find("; row 8 is not recorded in node"), std::string::npos) << **report;
  // A node claiming more cells than its size holds is reported and not looked into.
  ByteVec crowded(820, 0);
  crowded[3] = 60;
  // This overwrites the root, so the check stops there: the message is compared whole and contains
  // nothing about the rows below.
  ASSERT_TRUE(t.table->buffer()->write_node(1, crowded));
  EXPECT_EQ(**t.table->integrity(host), "node 1 claims 60 cells of 51");
  // A missing child: reported by the check, refused by an insertion's descent.
  ByteVec interior(820, 0);
  rtree::encode_node(interior, 1, {{{0, 100}, 77}});
  ASSERT_TRUE(t.table->buffer()->write_node(1, interior));
  // With its parent link in place, the only thing wrong with child 77 is that the node does not
  // exist.
  ASSERT_TRUE(t.table->buffer()->set_parent(77, 1));
  EXPECT_EQ(**t.table->integrity(host), "node 77 is missing");
  // The root's only child is 77, so the descent has to go there.
  auto lost = t.insert(row({1, 2}, Value::integer(500)));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code(), PrimaryCode::Error);
  EXPECT_EQ(lost.error().detail(), "rtree node 77 is missing");
}

TEST(RTree, ExternalChangeForgetsTheCache) {
  Tree t({"id", "x0", "x1"}, false);
  ASSERT_TRUE(t.insert(row({1, 2}, Value::integer(1))));
  ASSERT_TRUE(t.host.commit());
  // Another process empties the tree: node 1 rewritten, the link gone.
  ASSERT_TRUE(t.host.store().write_row(t.root("node"), 1, {Value::null(), *Value::owned_blob(ByteVec(820, 0))}));
  ASSERT_TRUE(t.host.store().delete_row(t.root("rowid"), 1));
  t.host.store().commit();
  EXPECT_EQ(t.host.scan(*t.table, {})->rowids.size(), 1u);  // the cached node
  t.host.external_change();
  EXPECT_TRUE(t.host.scan(*t.table, {})->rowids.empty());
  // Row 1 can be inserted again only because its old link was forgotten together with the cached
  // node.
  ASSERT_TRUE(t.insert(row({3, 4}, Value::integer(1))));  // no stale UNIQUE failure
}

// The model: rowid -> stored box (corners as the tree keeps them).
using Model = std::map<std::int64_t, std::vector<double>>;

// Runs 700 random steps on each kind of table and mirrors them in a map. The current map is what
// the table should show, committed is the state of the last commit, and marks holds a copy for
// each open savepoint. The number drawn for a step sets the odds: about 55 in 100 are inserts.
TEST(RTree, RandomWritesSavepointsAndQueriesAgainstBruteForce) {
  const unsigned seed = std::random_device{}();
  std::printf("rtree model seed %u\n", seed);
  std::mt19937 rng(seed);
  for (int dims = 1; dims <= 5; ++dims) {
    for (const bool integer : {false, true}) {
      std::vector<std::string> columns{"id"};
      for (int k = 0; k < dims; ++k) {
        columns.push_back("lo" + std::to_string(k));
        columns.push_back("hi" + std::to_string(k));
      }
      // Small pages, so splits come early and the tree grows several levels.
      Tree t(columns, integer, 256);
      Model committed, current;
      std::vector<std::pair<std::int32_t, Model>> marks;
      std::uniform_real_distribution<double> coord(-100, 100);
      std::uniform_int_distribution<int> pick(0, 99);
      // Returns one random box twice: as the values to insert and as the corners the tree will
      // keep. The model needs the rounded corners, or a query bound near an edge could give a
      // different answer in the two.
      auto box = [&] {
        std::vector<Value> values{Value::null()};
        std::vector<double> stored;
        for (int k = 0; k < dims; ++k) {
          double a = coord(rng), b = coord(rng);
          if (a > b) std::swap(a, b);
          values.push_back(Value::real(a));
          values.push_back(Value::real(b));
          const Value va = Value::real(a), vb = Value::real(b);
          stored.push_back(rtree::coordinate_of(&va, integer, rtree::Bound::Lower));
          stored.push_back(rtree::coordinate_of(&vb, integer, rtree::Bound::Upper));
        }
        return std::pair(values, stored);
      };
      for (int step = 0; step < 700; ++step) {
        const int what = pick(rng);
        const std::string where = "seed " + std::to_string(seed) + " dims " + std::to_string(dims) +
                                  (integer ? " i32" : "") + " step " + std::to_string(step);
        // The branches are tried in turn, and some need a row or a savepoint. On an empty tree a
        // draw for a delete or an update ends up as a commit; a draw for a return to a savepoint,
        // with none open, becomes a full rollback.
        if (what < 55) {
          auto [values, stored] = box();
          // Seven times in ten the rowid is given, one of the 100 values 1, 4, ... 298, few enough
          // to make duplicates common. 0 stands for letting the table choose.
          const std::int64_t rowid = pick(rng) < 70 ? std::int64_t{1 + pick(rng) * 3} : 0;
          auto r = rowid ? t.insert(values, Value::integer(rowid)) : t.insert(values);
          if (rowid && current.contains(rowid)) {
            ASSERT_FALSE(r) << where;
            EXPECT_EQ(r.error().code(), PrimaryCode::Constraint) << where;
          } else {
            ASSERT_TRUE(r) << where << ": " << r.error().to_string();
            // Stored under the rowid the insert returned, which also covers the ids chosen by the
            // table. A refused duplicate leaves the model as it was.
            current[**r] = stored;
          }
        } else if (what < 70 && !current.empty()) {
          auto it = current.begin();
          std::advance(it, pick(rng) % current.size());
          ASSERT_TRUE(t.host.write(*t.table, vtab::RowDelete{Value::integer(it->first)})) << where;
          current.erase(it);
        } else if (what < 78 && !current.empty()) {
          auto it = current.begin();
          std::advance(it, pick(rng) % current.size());
          auto [values, stored] = box();
          const std::int64_t old_rowid = it->first;
          // The old and new rowid are the same, so the update replaces only the box.
          ASSERT_TRUE(t.host.write(*t.table, vtab::RowUpdate{Value::integer(old_rowid), Value::integer(old_rowid),
                                                             values}))
              << where;
          current[old_rowid] = stored;
        } else if (what < 84) {
          ASSERT_TRUE(t.host.commit()) << where;
          committed = current;
          // A commit ends the open savepoints, so their copies must go as well.
          marks.clear();
          StoreHost read = t.host.read_host();
          auto report = t.table->integrity(read);
          ASSERT_TRUE(report) << where;
          EXPECT_FALSE(*report) << where << ": " << **report;
        } else if (what < 88) {
          // Levels start at 1 and match the number of open marks.
          const std::int32_t level = static_cast<std::int32_t>(marks.size()) + 1;
          ASSERT_TRUE(t.host.savepoint(level)) << where;
          marks.emplace_back(level, current);
        } else if (what < 91 && !marks.empty()) {
          // Rolling back to a savepoint empties the buffer: the shadow tables
          // hold the state of that savepoint.
          ASSERT_TRUE(t.host.rollback_to(marks.back().first)) << where;
          // The mark is copied and not removed: the savepoint stays open and can be returned to
          // again.
          current = marks.back().second;
        } else if (what < 93) {
          ASSERT_TRUE(t.host.rollback()) << where;
          current = committed;
          marks.clear();
        } else {
          // A region query on random bounds.
          std::vector<Condition> conditions;
          std::vector<std::pair<int, std::pair<ConstraintOp, double>>> checks;
          // Draws up to three conditions; with none the scan must return every row.
          for (int n = pick(rng) % 4; n > 0; --n) {
            const int column = 1 + pick(rng) % (2 * dims);
            const ConstraintOp op = std::array{ConstraintOp::Lt, ConstraintOp::Le, ConstraintOp::Gt,
                                               ConstraintOp::Ge}[pick(rng) % 4];
            const double x = std::round(coord(rng));
            // Each condition is kept twice, once for the table and once for the brute-force test
            // below.
            conditions.push_back({column, op, Value::real(x)});
            checks.push_back({column, {op, x}});
          }
          auto got = t.host.scan(*t.table, conditions);
          ASSERT_TRUE(got) << where;
          std::vector<std::int64_t> expected;
          for (const auto& [rowid, corners] : current) {
            bool keep = true;
            for (const auto& [column, test] : checks) {
              // Column 0 is the id, so the corner of column 1 is at index 0.
              const double v = corners[column - 1];
              const double x = test.second;
              switch (test.first) {
                case ConstraintOp::Lt: keep = keep && v < x; break;
                case ConstraintOp::Le: keep = keep && v <= x; break;
                case ConstraintOp::Gt: keep = keep && v > x; break;
                default: keep = keep && v >= x; break;
              }
            }
            if (keep) expected.push_back(rowid);
          }
          // The map yields ascending rowids, so this also requires the scan to return its rows in
          // that order.
          ASSERT_EQ(got->rowids, expected) << where;
          for (std::size_t i = 0; i < got->rows.size(); ++i) {
            for (int c = 0; c < 2 * dims; ++c) {
              const Value& v = got->rows[i][1 + c];
              // The rowids were just found equal, so this lookup hits an existing row and adds
              // none to the model.
              const double stored = current[got->rowids[i]][c];
              if (integer) {
                ASSERT_EQ(v.as_integer(), static_cast<std::int64_t>(stored)) << where;
              } else {
                ASSERT_EQ(v.as_real(), static_cast<double>(static_cast<float>(stored))) << where;
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv::ext::testing

namespace qv::ext::testing {
namespace {

// Checks the geopoly form of the module: polygons kept as text in _shape and indexed by their
// bounding boxes in a two-dimensional tree.
TEST(Geopoly, ColumnsShapesAndPlans) {
  TestHost host;
  vtab::RTreeModule module("geopoly", false, true);
  vtab::ModuleArguments args;
  args.table = "g";
  args.arguments = {"a", " b TEXT", "  "};
  auto specs = module.shadow_tables(args);
  ASSERT_TRUE(specs);
  // a0 is for the shape and a1 and a2 are for the columns a and b. The blank third argument adds
  // no column, either here or in the declaration.
  EXPECT_EQ((*specs)[1].create_template, "CREATE TABLE \"%_rowid\"(rowid INTEGER PRIMARY KEY, nodeno INTEGER, a0, a1, a2)");
  auto made = host.create(module, "g", {"a", " b TEXT", "  "});
  ASSERT_TRUE(made) << made.error().to_string();
  vtab::VirtualTable& g = **made;
  ASSERT_EQ(g.declaration().columns.size(), 3u);
  EXPECT_EQ(g.declaration().columns[0].name, "_shape");
  EXPECT_EQ(g.declaration().columns[2].name, "b");

  const std::string square = "[[0,0],[1,0],[1,1],[0,1],[0,0]]";
  // Gives two values for three columns; the missing b reads back as NULL further down.
  auto first = host.write(g, vtab::RowInsert{Value::null(), {*Value::owned_text(square), Value::integer(5)}});
  ASSERT_TRUE(first) << first.error().detail();
  EXPECT_EQ(**first, 1);
  // Not a polygon and not starting with '[': indexed at the empty box.
  ASSERT_TRUE(host.write(g, vtab::RowInsert{Value::integer(9), {*Value::owned_text("  hello")}}));
  // Text whose first character after blanks is [ must be a whole polygon. NULL and a number are
  // refused too, unlike the plain text above.
  for (const Value& bad : {*Value::owned_text(" [1,2"), Value::null(), Value::integer(3)}) {
    auto refused = host.write(g, vtab::RowInsert{Value::null(), {bad}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), PrimaryCode::Constraint);
    EXPECT_EQ(refused.error().detail(), "_shape does not contain a valid polygon");
  }
  auto twice = host.write(g, vtab::RowInsert{Value::integer(9), {*Value::owned_text(square)}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().detail(), "UNIQUE constraint failed: rowid");
  ASSERT_TRUE(host.commit());

  // Equality on the shape has no index plan. It scans the table and leaves out row 9, whose text
  // differs.
  auto all = host.scan(g, {{0, ConstraintOp::Eq, *Value::owned_text(square)}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->plan.index_number, 0);
  ASSERT_EQ(all->rowids, std::vector<std::int64_t>{1});
  EXPECT_EQ(all->rows[0][0].bytes().view(), square);
  EXPECT_EQ(all->rows[0][1].as_integer(), 5);
  EXPECT_TRUE(all->rows[0][2].is_null());
  // A new connection reads the shapes back from the rowid shadow table.
  auto again = host.reconnect("g");
  ASSERT_TRUE(again);
  auto one = host.scan(**again, {{-1, ConstraintOp::Eq, Value::integer(1)}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->plan.index_number, 1);
  ASSERT_EQ(one->rows.size(), 1u);
  EXPECT_EQ(one->rows[0][0].bytes().view(), square);
  StoreHost read = host.read_host();
  auto node = (*again)->integrity(read);
  ASSERT_TRUE(node);
  EXPECT_FALSE(*node);
  auto rtree_node = static_cast<vtab::RTreeTable*>(*again)->buffer()->read_node(read, 1);
  const auto entries = rtree::decode_node(**rtree_node, 2);
  ASSERT_EQ(entries.size(), 2u);
  // The corners are a minimum and maximum for each axis. The unit square gives 0 to 1 on both, and
  // the text that is no polygon gives a box of zeros.
  EXPECT_EQ(entries[0].corners, (std::vector<double>{0, 1, 0, 1}));
  EXPECT_EQ(entries[1].corners, (std::vector<double>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace qv::ext::testing

namespace qv::ext::testing {
namespace {

// Forwards to a memory store and notes every write as (root, rowid).
class RecordingStore final : public shadow::ShadowStore {
 public:
  // Holds only a reference, so the inner store must outlive this one.
  explicit RecordingStore(MemoryShadowStore& inner) : inner_(inner) {}
  std::vector<std::pair<std::uint32_t, std::int64_t>> writes;

  Result<std::optional<shadow::Row>> read_row(std::uint32_t r, std::int64_t id) override { return inner_.read_row(r, id); }
  Result<void> write_row(std::uint32_t r, std::int64_t id, const shadow::Row& v) override {
    // Noted before forwarding, so a write that then fails is in the list as well.
    writes.emplace_back(r, id);
    return inner_.write_row(r, id, v);
  }
  Result<void> delete_row(std::uint32_t r, std::int64_t id) override {
    // A deletion is noted with its rowid negated, which tells it from a write as long as the
    // rowids are positive.
    writes.emplace_back(r, -id);
    return inner_.delete_row(r, id);
  }
  Result<std::int64_t> max_rowid(std::uint32_t r) override { return inner_.max_rowid(r); }
  Result<void> scan(std::uint32_t r, const shadow::RowVisitor& v) override { return inner_.scan(r, v); }
  Result<void> scan_from(std::uint32_t r, std::int64_t id, const shadow::RowVisitor& v) override {
    return inner_.scan_from(r, id, v);
  }
  Result<std::optional<shadow::Row>> read_keyed(std::uint32_t r, const shadow::Row& k, std::size_t w) override {
    return inner_.read_keyed(r, k, w);
  }
  // Keyed writes and deletions are passed on without a note; the list covers only the tables
  // addressed by rowid.
  Result<void> write_keyed(std::uint32_t r, std::size_t n, const shadow::Row& row) override {
    return inner_.write_keyed(r, n, row);
  }
  Result<void> delete_keyed(std::uint32_t r, const shadow::Row& k) override { return inner_.delete_keyed(r, k); }
  Result<void> scan_keyed(std::uint32_t r, const shadow::KeyedVisitor& v) override { return inner_.scan_keyed(r, v); }
  Result<void> scan_keyed_from(std::uint32_t r, const shadow::Row& k, const shadow::KeyedVisitor& v) override {
    return inner_.scan_keyed_from(r, k, v);
  }

 private:
  MemoryShadowStore& inner_;
};

TEST(RTreeBuffer, SyncWritesNodesRowidsThenParentsInOrderAndNothingTwice) {
  Tree t({"id", "x0", "x1"}, false);
  // Inserted from 60 down to 1, so ascending rowids in the recording cannot come from the order of
  // insertion. 60 rows also split the root, which gives the parent table something to write.
  for (int i = 60; i >= 1; --i) ASSERT_TRUE(t.insert(row({double(i), double(i)}, Value::integer(i))));
  // Row 30 comes and goes before any sync. Its deletion is still sent to the store, so the rowid
  // table sees 59 writes and 1 deletion, 60 in all.
  ASSERT_TRUE(t.host.write(*t.table, vtab::RowDelete{Value::integer(30)}));
  RecordingStore recording(t.host.store());
  StoreHost host(&recording);
  // Syncs the table directly through the recording store instead of committing through the host,
  // so the calls can be seen.
  ASSERT_TRUE(t.table->sync(host));
  const std::uint32_t node = t.root("node"), rowid = t.root("rowid"), parent = t.root("parent");
  std::vector<std::uint32_t> tables;
  for (const auto& [root, id] : recording.writes) {
    // Keeps one entry for each run of writes to the same table. If the sync went back to an
    // earlier table, its root would appear twice.
    if (tables.empty() || tables.back() != root) tables.push_back(root);
  }
  EXPECT_EQ(tables, (std::vector<std::uint32_t>{node, rowid, parent}));
  std::vector<std::int64_t> rowids;
  for (const auto& [root, id] : recording.writes) {
    if (root == rowid) rowids.push_back(id < 0 ? -id : id);
  }
  EXPECT_TRUE(std::is_sorted(rowids.begin(), rowids.end()));
  EXPECT_EQ(rowids.size(), 60u);
  EXPECT_TRUE(std::count(recording.writes.begin(), recording.writes.end(), std::pair(rowid, std::int64_t{-30})));
  recording.writes.clear();
  // The first sync leaves nothing pending, so a second one must not touch the store.
  ASSERT_TRUE(t.table->sync(host));
  EXPECT_TRUE(recording.writes.empty());
  // next_node_number over an empty node table and an empty buffer is 1.
  Tree fresh({"id", "x0", "x1"}, false);
  // Rolling back drops whatever creation left in the buffer, and the numbering is then asked
  // against a separate store that holds nothing.
  ASSERT_TRUE(fresh.host.rollback());
  MemoryShadowStore empty;
  StoreHost none(&empty);
  EXPECT_EQ(fresh.table->buffer()->next_node_number(none), 1);
}

}  // namespace
}  // namespace qv::ext::testing
