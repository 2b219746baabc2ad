// The shadow-table stores over the engine's trees: rowid and keyed tables,
// range scans, the largest row id, and the read store's refusal to write.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "engine/state.h"
#include "engine/vtab/stores.h"

namespace qv::engine {
namespace {

Value text(std::string_view s) { return *Value::owned_text(s); }

struct VtabStores : ::testing::Test {
  connect::Database db = *connect::Database::open(":memory:");
  connect::Connection c = db.connect();
  DatabaseState& state = db.state();

  void SetUp() override {
    auto made = c.execute_batch(
        "CREATE TABLE s(id INTEGER PRIMARY KEY, v); CREATE TABLE k(a, b, c, PRIMARY KEY(a, b)) WITHOUT ROWID");
    ASSERT_TRUE(made) << made.error().to_string();
  }
  std::uint32_t root(std::string_view name) { return state.catalog()->find_table("main", name)->root; }
};

std::vector<std::int64_t> ids_from(vtab::ReadStore& store, std::uint32_t root, std::int64_t start, int limit = -1) {
  std::vector<std::int64_t> out;
  auto done = store.scan_from(root, start, [&](std::int64_t rowid, const shadow::Row&) -> Result<bool> {
    out.push_back(rowid);
    return limit < 0 || static_cast<int>(out.size()) < limit;
  });
  EXPECT_TRUE(done);
  return out;
}

TEST_F(VtabStores, RowidTablesReadWriteScanAndLargestRowid) {
  const std::uint32_t s = root("s");
  ASSERT_TRUE(state.writing());
  vtab::WriteStore store(state);
  // The first value is replaced by the row id.
  ASSERT_TRUE(store.write_row(s, 5, {text("anything"), text("a")}));
  auto five = store.read_row(s, 5);
  ASSERT_TRUE(five && *five);
  ASSERT_EQ((*five)->size(), 2u);
  EXPECT_EQ((**five)[0].as_integer(), 5);
  EXPECT_TRUE(store.read_keyed(s, {text("5")}, 2).value().has_value() == false);
  EXPECT_EQ(store.max_rowid(s).value(), 5);
  // Enough rows for many leaves, then the last leaves' rows deleted: the
  // largest row id is found further left.
  const std::string wide(300, 'x');
  for (std::int64_t id = 10; id <= 1200; id += 2) ASSERT_TRUE(store.write_row(s, id, {Value::null(), text(wide)}));
  for (std::int64_t id = 1200; id > 600; id -= 2) ASSERT_TRUE(store.delete_row(s, id));
  EXPECT_EQ(store.max_rowid(s).value(), 600);
  ASSERT_TRUE(store.delete_row(s, 99999));  // not there: no error
  // From a start between two row ids, the next larger; a stop after one row.
  EXPECT_EQ(ids_from(store, s, 11, 3), (std::vector<std::int64_t>{12, 14, 16}));
  EXPECT_EQ(ids_from(store, s, 0, 1), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(store.max_rowid(root("k") + 1000).value(), 0);
  auto unknown = store.write_row(root("k") + 1000, 1, {Value::null()});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no shadow table for that root");
  // The read store reads the same rows and refuses every write.
  vtab::ReadStore reader(state);
  EXPECT_EQ(reader.max_rowid(s).value(), 600);
  auto refused = reader.write_row(s, 1, {Value::null(), text("b")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), PrimaryCode::Misuse);
  EXPECT_EQ(refused.error().message(), "a module wrote to a shadow table while answering a query");
  EXPECT_FALSE(reader.delete_keyed(root("k"), {text("a")}));
  ASSERT_TRUE(state.rollback_batch());
  EXPECT_EQ(reader.max_rowid(s).value(), 0);
}

TEST_F(VtabStores, KeyedTablesByLeadingValues) {
  const std::uint32_t k = root("k");
  ASSERT_TRUE(state.writing());
  vtab::WriteStore store(state);
  for (const char* a : {"b", "a", "c"})
    for (std::int64_t b : {2, 1})
      ASSERT_TRUE(store.write_keyed(k, 2, {text(a), Value::integer(b), Value::integer(b * 10)}));
  ASSERT_TRUE(store.write_keyed(k, 2, {text("a"), Value::integer(1), Value::integer(99)}));  // replaced
  auto found = store.read_keyed(k, {text("a"), Value::integer(1)}, 5);
  ASSERT_TRUE(found && *found);
  ASSERT_EQ((*found)->size(), 3u);
  EXPECT_EQ((**found)[2].as_integer(), 99);
  EXPECT_EQ(store.read_keyed(k, {text("a"), Value::integer(1)}, 1).value()->size(), 1u);
  ASSERT_TRUE(store.delete_keyed(k, {text("c"), Value::integer(2)}));
  // From a prefix key: the rows under it first, then the rest in key order.
  std::vector<std::string> seen;
  ASSERT_TRUE(store.scan_keyed_from(k, {text("b")}, [&](const shadow::Row& row) -> Result<bool> {
    seen.push_back(std::string(reinterpret_cast<const char*>(row[0].span().data()), row[0].span().size()) +
                   std::to_string(row[1].as_integer()));
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"b1", "b2", "c1"}));
  std::size_t all = 0;
  ASSERT_TRUE(store.scan_keyed(k, [&](const shadow::Row&) -> Result<bool> { return ++all < 100; }));
  EXPECT_EQ(all, 5u);
  ASSERT_TRUE(state.rollback_batch());
}

// A row's values as text, to compare: integers in decimal, text and blobs as their bytes.
std::vector<std::string> shown(const shadow::Row& row) {
  std::vector<std::string> out;
  for (const Value& v : row) {
    if (v.is_integer()) {
      out.push_back(std::to_string(v.as_integer()));
    } else if (v.has_bytes()) {
      out.emplace_back(reinterpret_cast<const char*>(v.span().data()), v.span().size());
    } else {
      out.emplace_back("null");
    }
  }
  return out;
}

// A visited row is the row read_row gives, its values lent (a small one from
// the leaf, one wider than a page from its value pages), before and after a
// commit; a row written again is visited with its new value, while what a
// visitor copied keeps the old one.
TEST_F(VtabStores, AVisitedRowIsTheRowReadRowGives) {
  const std::uint32_t s = root("s");
  const auto visited = [&](vtab::ReadStore& store, std::int64_t id) -> std::optional<std::vector<std::string>> {
    std::optional<std::vector<std::string>> seen;
    auto found = store.visit_row(s, id, [&](const shadow::Row& row) -> Result<void> {
      seen = shown(row);
      return {};
    });
    EXPECT_TRUE(found && *found == seen.has_value());
    return seen;
  };
  const auto read = [&](vtab::ReadStore& store, std::int64_t id) -> std::optional<std::vector<std::string>> {
    auto row = store.read_row(s, id);
    EXPECT_TRUE(row);
    if (!row || !*row) return std::nullopt;
    return shown(**row);
  };
  const std::string wide(20000, 'w'), wider(30000, 'v');
  ASSERT_TRUE(state.writing());
  {
    vtab::WriteStore store(state);
    ASSERT_TRUE(store.write_row(s, 1, {Value::null(), text("small")}));
    ASSERT_TRUE(store.write_row(s, 2, {Value::null(), text(wide)}));
    for (std::int64_t id : {1, 2, 3}) EXPECT_EQ(visited(store, id), read(store, id)) << id;
    EXPECT_EQ(visited(store, 2), (std::vector<std::string>{"2", wide}));
    EXPECT_EQ(visited(store, 3), std::nullopt);
  }
  ASSERT_TRUE(state.commit_batch());
  ASSERT_TRUE(state.writing());
  vtab::WriteStore store(state);
  for (std::int64_t id : {1, 2}) EXPECT_EQ(visited(store, id), read(store, id)) << id;
  const auto before = visited(store, 2);
  ASSERT_TRUE(store.write_row(s, 2, {Value::null(), text(wider)}));
  EXPECT_EQ(before, (std::vector<std::string>{"2", wide}));
  EXPECT_EQ(visited(store, 2), (std::vector<std::string>{"2", wider}));
  EXPECT_EQ(visited(store, 2), read(store, 2));
  auto unknown = store.visit_row(root("k") + 1000, 1, [](const shadow::Row&) -> Result<void> { return {}; });
  EXPECT_TRUE(unknown && !*unknown);
  ASSERT_TRUE(state.rollback_batch());
}

// The pages a table's tree occupies, those of its values held out of line among them.
std::size_t pages_of_tree(DatabaseState& state, std::uint32_t root) {
  auto occupied = state.open_tree(root)->pages_occupied(state.database().pool());
  EXPECT_TRUE(occupied);
  return occupied ? occupied->size() : 0;
}

TEST_F(VtabStores, RunsOfRowsAndKeysDeletedInOneCall) {
  const std::uint32_t s = root("s");
  const std::uint32_t k = root("k");
  {
    // Rows wider than a page, each value held out of line, and small keyed rows; committed.
    ASSERT_TRUE(state.writing());
    vtab::WriteStore store(state);
    const std::string wide(9000, 'w');
    for (std::int64_t id = 1; id <= 300; ++id) ASSERT_TRUE(store.write_row(s, id, {Value::null(), text(wide)}));
    for (std::int64_t b = 1; b <= 400; ++b) {
      ASSERT_TRUE(store.write_keyed(k, 2, {text("a"), Value::integer(b), Value::null()}));
    }
    ASSERT_TRUE(store.write_keyed(k, 2, {text("b"), Value::integer(1), Value::null()}));
  }
  ASSERT_TRUE(state.commit_batch());
  ASSERT_TRUE(state.writing());
  vtab::WriteStore deleting(state);
  const std::size_t before = pages_of_tree(state, s);
  // A run with rowids that hold no row; then one out of order, which is sorted first.
  std::vector<std::int64_t> run;
  for (std::int64_t id = 21; id <= 280; ++id) run.push_back(id);
  run.push_back(5000);
  ASSERT_TRUE(deleting.delete_rows(s, run));
  ASSERT_TRUE(deleting.delete_rows(s, std::vector<std::int64_t>{12, 3, 12}));
  std::vector<std::int64_t> left = ids_from(deleting, s, 0);
  std::vector<std::int64_t> expected;
  for (std::int64_t id = 1; id <= 300; ++id) {
    if (id != 3 && id != 12 && (id < 21 || id > 280)) expected.push_back(id);
  }
  EXPECT_EQ(left, expected);
  // The deleted rows' values gave their pages back.
  EXPECT_LE(pages_of_tree(state, s) + 200, before);
  std::vector<shadow::Row> keys;
  for (std::int64_t b = 2; b <= 399; ++b) keys.push_back({text("a"), Value::integer(b)});
  ASSERT_TRUE(deleting.delete_keys(k, keys));
  std::vector<std::string> seen;
  ASSERT_TRUE(deleting.scan_keyed(k, [&](const shadow::Row& row) -> Result<bool> {
    seen.push_back(std::string(reinterpret_cast<const char*>(row[0].span().data()), row[0].span().size()) +
                   std::to_string(row[1].as_integer()));
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a400", "b1"}));
  // The read store refuses them; a rollback brings every row back.
  vtab::ReadStore reader(state);
  EXPECT_FALSE(reader.delete_rows(s, std::vector<std::int64_t>{1}));
  ASSERT_TRUE(state.rollback_batch());
  EXPECT_EQ(ids_from(reader, s, 0).size(), 300u);
  std::size_t keyed = 0;
  ASSERT_TRUE(reader.scan_keyed(k, [&](const shadow::Row&) -> Result<bool> { return ++keyed > 0; }));
  EXPECT_EQ(keyed, 401u);
}

}  // namespace
}  // namespace qv::engine
