// The defaults of the module interfaces, the shadow-table set and the store
// contract, as the test host keeps it.

#include <gtest/gtest.h>

#include "ext/shadow/shadow_tables.h"
#include "ext/testing/test_host.h"
#include "ext/vtab/module.h"

namespace qv::ext::testing {
namespace {

using vtab::ConstraintOp;

// A module overriding only what it must: two rows (1, 'a') and (2, 'b').
class PairCursor final : public vtab::VirtualCursor {
 public:
  Result<void> filter(vtab::ModuleHost&, const vtab::FilterRequest& request) override {
    // The request is copied because the test reads it after the scan, when the cursor that
    // received it is out of reach.
    seen = request;
    at_ = 0;
    return {};
  }
  Result<void> next() override {
    ++at_;
    return {};
  }
  bool eof() const override { return at_ >= 2; }
  Result<Value> column(vtab::ModuleHost&, std::size_t index) override {
    // Column n equals the rowid: at position 1 the row is (2, "b") with rowid 2. There is no range
    // check, so the caller must ask `eof` first.
    if (index == 0) return Value::integer(at_ + 1);
    return Value::owned_text(at_ == 0 ? "a" : "b");
  }
  Result<std::int64_t> rowid() override { return at_ + 1; }

  // It is static because the host opens the cursor itself during a scan and the test never holds
  // it. It keeps the last `filter` call of any PairCursor, so read it only after the scan of
  // interest.
  inline static vtab::FilterRequest seen;

 private:
  std::int64_t at_ = 0;
};

class PairTable final : public vtab::VirtualTable {
 public:
  // The declaration is a member built once, since `declaration` hands out a reference that must
  // stay valid as long as the table.
  PairTable() { declaration_.columns = {vtab::DeclaredColumn::visible("n"), vtab::DeclaredColumn::visible("s")}; }
  const vtab::TableDeclaration& declaration() const override { return declaration_; }
  // Only the cost is set. No condition is taken over, so `filter` gets no arguments and the host
  // has to check the conditions itself.
  Result<void> best_index(vtab::IndexQuery& query) override {
    query.estimated_cost = 10;
    return {};
  }
  Result<std::unique_ptr<vtab::VirtualCursor>> open() override {
    return std::unique_ptr<vtab::VirtualCursor>(std::make_unique<PairCursor>());
  }

 private:
  vtab::TableDeclaration declaration_;
};

// Only the name and `connect` are supplied, so the other answers the tests see come from the base
// class. Both the arguments and the create flag are ignored.
class PairModule final : public vtab::Module {
 public:
  std::string_view name() const override { return "pairs"; }
  Result<std::unique_ptr<vtab::VirtualTable>> connect(const vtab::ModuleArguments&, bool) const override {
    return std::unique_ptr<vtab::VirtualTable>(std::make_unique<PairTable>());
  }
};

TEST(VirtualTable, DefaultsAreReadOnlyAndWithoutAuxiliaries) {
  TestHost host;
  PairModule module;
  EXPECT_FALSE(module.eponymous());
  EXPECT_TRUE(module.creatable());
  EXPECT_FALSE(module.direct_only());
  // Creating also runs begin, sync and commit on the new table, so success here shows that the
  // inherited transaction hooks accept those calls.
  auto table = host.create(module, "p", {});
  ASSERT_TRUE(table) << table.error().to_string();
  // One change of each kind, a delete, an insert and an update from 1 to 2, must meet the same
  // inherited refusal, with the code Error and not Misuse.
  for (const vtab::RowChange& change :
       {vtab::RowChange(vtab::RowDelete{Value::integer(1)}), vtab::RowChange(vtab::RowInsert{Value::null(), {}}),
        vtab::RowChange(vtab::RowUpdate{Value::integer(1), Value::integer(2), {}})}) {
    auto r = host.write(**table, change);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), PrimaryCode::Error);
    EXPECT_EQ(r.error().detail(), "table may not be modified");
  }
  auto cursor = (*table)->open();
  ASSERT_TRUE(cursor);
  StoreHost read = host.read_host();
  auto aux = (*cursor)->auxiliary(read, "highlight", {});
  ASSERT_FALSE(aux);
  EXPECT_EQ(aux.error().detail(), "no such function: highlight");
  EXPECT_EQ((*table)->column_collation(0), Collation::Binary);
  auto found = (*table)->integrity(read);
  // There are two levels to check: the call itself succeeds, and the finding inside it is empty.
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST(VirtualTable, TableReadWholeGetsNoArgumentsAndTheHostFiltersEveryRow) {
  TestHost host;
  PairModule module;
  auto table = host.eponymous(module);
  ASSERT_TRUE(table);
  // Column 1 is s. The cursor yields both rows, and the host drops (1, "a") by its own comparison,
  // which leaves rowid 2.
  auto rows = host.scan(**table, {{1, ConstraintOp::Eq, *Value::owned_text("b")}});
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(PairCursor::seen.index_number, 0);
  EXPECT_TRUE(PairCursor::seen.index_string.empty());
  EXPECT_TRUE(PairCursor::seen.arguments.empty());
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rowids[0], 2);
}

TEST(ShadowTables, MissingTablesAndSuffixesAreReportedInOrder) {
  vtab::ModuleArguments args;
  args.table = "geo";
  args.shadow_tables = {{"node", 5}, {"parent", 6}};
  // Both "rowid" and "extra" are absent; the error names the first in the order requested, as the
  // table name, an underscore and the suffix.
  auto missing = shadow::ShadowTables::of(args, {"node", "rowid", "parent", "extra"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), PrimaryCode::Corrupt);
  EXPECT_EQ(missing.error().detail(), "the shadow table geo_rowid is missing");

  auto tables = shadow::ShadowTables::of(args, {"node", "parent"});
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables->root_id("parent"), 6u);
  EXPECT_EQ(tables->root("node")->get(), 5u);
  // The suffix is checked before the host is asked for a store.
  StoreHost none(nullptr);
  // The null store makes the order visible: were the host asked first, this call would fail with
  // the same "no shadow store" error as the one for "node" below.
  auto unknown = tables->read_row(none, "rowid", 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), PrimaryCode::Misuse);
  EXPECT_EQ(unknown.error().detail(), "no shadow table rowid");
  auto no_store = tables->read_row(none, "node", 1);
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().detail(), "this host has no shadow store, so a module has nowhere to keep its rows");
}

TEST(ShadowStore, ContractOfTheMemoryStore) {
  MemoryShadowStore store;
  const std::uint32_t root = store.create_table();
  const std::uint32_t keyed = store.create_table();
  const std::uint32_t unknown = 999;
  // Unknown roots read as empty, delete nothing and refuse writes.
  EXPECT_FALSE(store.read_row(unknown, 1)->has_value());
  EXPECT_EQ(*store.max_rowid(unknown), 0);
  EXPECT_TRUE(store.delete_row(unknown, 1));
  auto refused = store.write_row(unknown, 1, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), PrimaryCode::Misuse);
  EXPECT_EQ(refused.error().message(), "no shadow table for that root");
  // An empty table numbers its first row 1.
  EXPECT_EQ(*store.max_rowid(root) + 1, 1);
  // The ids are written out of order so that the ascending result of `scan_from` below must come
  // from the store and not from insertion order.
  for (std::int64_t id : {3, 1, 2}) ASSERT_TRUE(store.write_row(root, id, {Value::integer(id * 10)}));
  EXPECT_EQ(*store.max_rowid(root), 3);
  int visits = 0;
  // Returning false ends the scan after one of the three rows, and the scan still counts as a
  // success; an early stop is not an error.
  ASSERT_TRUE(store.scan(root, [&](std::int64_t, const shadow::Row&) -> Result<bool> {
    ++visits;
    return false;
  }));
  EXPECT_EQ(visits, 1);
  std::vector<std::int64_t> from;
  // The starting rowid is included, so starting at 2 visits 2 and 3.
  ASSERT_TRUE(store.scan_from(root, 2, [&](std::int64_t id, const shadow::Row&) -> Result<bool> {
    from.push_back(id);
    return true;
  }));
  EXPECT_EQ(from, (std::vector<std::int64_t>{2, 3}));
  // Keyed rows come back in key order from a key prefix on.
  for (const char* k : {"b", "a", "c"}) {
    // The 2 makes the first two values the key, here (1, k), and the 7 is carried along. The keys
    // arrive as b, a, c to show that the store sorts them.
    ASSERT_TRUE(store.write_keyed(keyed, 2, {Value::integer(1), *Value::owned_text(k), Value::integer(7)}));
  }
  std::vector<std::string> keys;
  ASSERT_TRUE(store.scan_keyed_from(keyed, {Value::integer(1), *Value::owned_text("b")},
                                    [&](const shadow::Row& row) -> Result<bool> {
                                      keys.emplace_back(row[1].bytes().view());
                                      return true;
                                    }));
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "c"}));
  // The row was stored with three values; read with a 2, it comes back with two. The outer result
  // says the read worked, the inner one that the row exists.
  auto two = store.read_keyed(keyed, {Value::integer(1), *Value::owned_text("a")}, 2);
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->size(), 2u);
  // The read-only view reads and refuses every write.
  shadow::ShadowStore& view = store.read_only_view();
  EXPECT_TRUE(view.read_row(root, 1)->has_value());
  // These roots exist, so the refusals come from the view and not from an unknown root. Deletes
  // are refused too, although the store itself accepts a delete even for an unknown root.
  for (auto r : {view.write_row(root, 9, {}), view.delete_row(root, 1), view.write_keyed(keyed, 1, {Value::integer(1)}),
                 view.delete_keyed(keyed, {Value::integer(1)})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "a module wrote to a shadow table while answering a query");
  }
}

TEST(ShadowStore, SavepointsUndoRowsAsTheDatabaseDoes) {
  MemoryShadowStore store;
  const std::uint32_t root = store.create_table();
  ASSERT_TRUE(store.write_row(root, 1, {}));
  // The commit fixes row 1 as the state that the final `rollback` returns to.
  store.commit();
  ASSERT_TRUE(store.write_row(root, 2, {}));
  store.savepoint(1);
  ASSERT_TRUE(store.write_row(root, 3, {}));
  store.savepoint(2);
  // The rows are now {2, 3}. Going back to level 2 restores {1, 2, 3}, and going back to level 1
  // drops row 3, leaving {1, 2}.
  ASSERT_TRUE(store.delete_row(root, 1));
  store.rollback_to(2);
  EXPECT_EQ(store.row_count(root), 3u);
  store.rollback_to(1);
  EXPECT_EQ(store.row_count(root), 2u);
  // Level 1 is still open after the rollback to it. Releasing it closes the level without
  // committing, so `rollback` still removes row 2 and leaves only the committed row 1.
  store.release(1);
  store.rollback();
  EXPECT_EQ(store.row_count(root), 1u);
}

}  // namespace
}  // namespace qv::ext::testing
