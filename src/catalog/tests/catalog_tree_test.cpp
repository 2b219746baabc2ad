/*
 * Checks the catalog at three levels, mostly with the same sample entries. catalog_row and
 * entry_from_row convert an entry to a row of ten columns and back; write_catalog, insert_entry
 * and their companions keep such rows in a tree whose root the database's meta records;
 * tables_from_catalog turns entries into tables with their indexes and triggers attached. refusal
 * and load_error reduce a result to its error detail, with an empty string for success. The last
 * test does the same for the fixture that starts from CREATE texts.
 */
#include "catalog/catalog_tree.h"

#include <gtest/gtest.h>

#include "catalog/catalog_tables.h"
#include "catalog/testing/schema_fixture.h"
#include "tree/testing/tree_fixture.h"

namespace qv::paged {
namespace {

using tree::Datum;

// Sets the five columns of a schema row; the statistics fields keep their defaults.
SchemaEntry entry(SchemaKind kind, std::string name, std::string table, std::string sql, std::uint64_t root) {
  SchemaEntry e;
  e.kind = kind;
  e.name = std::move(name);
  e.table_name = std::move(table);
  e.sql = std::move(sql);
  e.root = root;
  return e;
}

// One entry of each kind, plus an automatic index, which has no SQL. The table's four statistics
// all differ, so two swapped columns would show up when a row is read back. The view and the
// trigger have root 0 because they own no pages.
std::vector<SchemaEntry> sample_entries() {
  auto t = entry(SchemaKind::Table, "t", "t", "CREATE TABLE t(a PRIMARY KEY, b)", 3);
  t.first_leaf = 7;
  t.leaf_count = 2;
  t.row_count = 1000;
  t.tree_id = 12;
  return {t, entry(SchemaKind::Index, "sqlite_autoindex_t_1", "t", "", 4),
          entry(SchemaKind::Index, "tb", "t", "CREATE INDEX tb ON t(b)", 5),
          entry(SchemaKind::View, "v", "v", "CREATE VIEW v AS SELECT a FROM t", 0),
          entry(SchemaKind::Trigger, "tr", "t", "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END", 0)};
}

// A row that is wrongly accepted yields an empty string, which matches none of the expected
// details.
std::string refusal(std::vector<Datum> row) {
  auto e = entry_from_row(row);
  return e ? "" : std::string(e.error().detail());
}

TEST(CatalogRow, RoundTripsAndNullsTheEmptyText) {
  for (const SchemaEntry& e : sample_entries()) {
    const tree::OwnedRow row = catalog_row(42, e);
    ASSERT_EQ(row.size(), 10u);
    EXPECT_EQ(row[0].view(), Datum::integer(42));
    // Column 5 is the SQL. An empty text is written as NULL and read back as empty, so the
    // automatic index survives the round trip.
    EXPECT_EQ(row[5].view().is_null(), e.sql.empty());
    auto back = entry_from_row(tree::datum::borrow_row(row));
    ASSERT_TRUE(back) << back.error().detail();
    EXPECT_EQ(*back, e);
  }
  // The tree's layout has to list as many columns as catalog_row writes.
  EXPECT_EQ(schema_layout().size(), 10u);
}

TEST(CatalogRow, ShortRowsAndRefusals) {
  // Columns missing at the end of a row count as empty or 0, and so does a NULL root, so a row of
  // five columns still loads.
  auto five = entry_from_row(std::vector<Datum>{Datum::integer(1), Datum::text("index"), Datum::text("i"),
                                                Datum::text("t"), Datum::null()});
  ASSERT_TRUE(five);
  EXPECT_EQ(five->kind, SchemaKind::Index);
  EXPECT_EQ(five->root, 0u);
  EXPECT_EQ(five->sql, "");
  EXPECT_EQ(five->row_count + five->leaf_count + five->first_leaf + five->tree_id, 0u);
  // The type is the last column a row must have: id and type are enough, but the id alone is
  // refused below.
  auto two = entry_from_row(std::vector<Datum>{Datum::integer(1), Datum::text("view")});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->name, "");

  const std::string kType = "a catalog row's type is not one of table, index, view or trigger";
  const std::string kRoot = "a catalog row's rootpage is not a page number";
  const std::string kText = "a catalog row's text column is not text";
  const std::string kCount = "a catalog row's statistics column is not a count";
  const Datum id = Datum::integer(1);
  // Values are not converted: the type is matched with its case, and a root given as the real 2 or
  // the text "2" is refused just like -1. The rows with several bad columns fix the order of the
  // checks by which message comes first.
  struct Case {
    std::vector<Datum> row;
    std::string detail;
  } cases[] = {
      {{id, Datum::text("Table")}, kType},
      {{id, Datum::null()}, kType},
      {{id}, kType},
      {{id, Datum::integer(0)}, kType},
      {{id, Datum::text("table"), Datum::text("t"), Datum::text("t"), Datum::integer(-1)}, kRoot},
      {{id, Datum::text("table"), Datum::text("t"), Datum::text("t"), Datum::real(2)}, kRoot},
      {{id, Datum::text("table"), Datum::text("t"), Datum::text("t"), Datum::text("2")}, kRoot},
      // The type is checked before the root, the root before the texts.
      {{id, Datum::text("TABLE"), Datum::integer(5), Datum::text("t"), Datum::integer(-1)}, kType},
      {{id, Datum::text("table"), Datum::integer(5), Datum::text("t"), Datum::integer(-1)}, kRoot},
      {{id, Datum::text("table"), Datum::integer(5), Datum::text("t"), Datum::integer(2)}, kText},
      {{id, Datum::text("table"), Datum::text("t"), Datum::text("t"), Datum::integer(2), Datum::integer(3)}, kText},
      {{id, Datum::text("table"), Datum::text("t"), Datum::text("t"), Datum::integer(2), Datum::null(),
        Datum::integer(-5)},
       kCount},
      {{id, Datum::text("table"), Datum::text("t"), Datum::text("t"), Datum::integer(2), Datum::null(),
        Datum::integer(1), Datum::integer(1), Datum::integer(1), Datum::text("x")},
       kCount},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.row), c.detail);
  // The error code is looked at for the first case; the loop compares details only.
  auto refused = entry_from_row(cases[0].row);
  EXPECT_EQ(refused.error().code(), PrimaryCode::Corrupt);
}

TEST(CatalogTree, WrittenReopenedAndReadBack) {
  auto vfs = MemoryVfs::create();
  const auto path = DbPath::from("cat.tvb");
  const std::vector<SchemaEntry> entries = sample_entries();
  {
    // The scope ends this handle's life before the file is opened again. The in-memory file system
    // is declared outside it, so the file is still there.
    auto db = pool::Database::create(vfs, path, 8192, 256);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->finish_new_file());
    ASSERT_TRUE((*db)->begin_write());  // built pages go straight to the file
    auto written = write_catalog(**db, entries);
    ASSERT_TRUE(written) << written.error().detail();
    // write_catalog records the new root in the meta itself; the reopened database finds the tree
    // through that value alone.
    EXPECT_EQ((*db)->meta().catalog_root, written->root());
    auto rows = read_catalog_rows(*written, (*db)->pool());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), entries.size());
    // Row ids are given in entry order, starting at 1.
    for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].first, static_cast<std::int64_t>(i + 1));
    ASSERT_TRUE((*db)->checkpoint());
    ASSERT_TRUE((*db)->end_access());
  }
  auto db = pool::Database::open(vfs, path, 256);
  ASSERT_TRUE(db) << db.error().detail();
  const std::uint64_t root = (*db)->meta().catalog_root;
  ASSERT_NE(root, 0u);
  auto attached = attach_catalog((*db)->pool(), root);
  ASSERT_TRUE(attached) << attached.error().detail();
  auto read = read_catalog(*attached, (*db)->pool());
  ASSERT_TRUE(read);
  // Entries compare whole, so the statistics must have survived as well as names, roots and SQL.
  EXPECT_EQ(*read, entries);
  // The reopened catalog describes the same schema.
  auto before = tables_from_catalog(entries, 0);
  auto after = tables_from_catalog(*read, 0);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*after, *before);

  // A missing root and root 0 are both refused.
  auto none = attach_catalog((*db)->pool(), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail(), "the database has no catalog tree, so nothing in it can be named");
  EXPECT_FALSE(attach_catalog((*db)->pool(), 0));
}

// Works on single rows in a tree that starts empty, where the test above writes the whole catalog
// in one go.
TEST(CatalogTree, SingleInsertsAndDeletesThroughTheLog) {
  tree::testing::TreeFixture fx(8192);
  ASSERT_TRUE(fx.db->begin_write());
  auto empty = write_new_catalog(*fx.db);
  ASSERT_TRUE(empty);
  EXPECT_EQ(fx.db->meta().catalog_root, empty->root());
  tree::testing::CheckedLog log;
  auto entries = sample_entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The ids run downwards, 10, 9, 8, 7, 6, so reading them back in rising order shows that the
    // tree sorts by id. With five entries 10 - i cannot wrap below zero.
    ASSERT_TRUE(insert_entry(*empty, *fx.db, log, static_cast<std::int64_t>(10 - i), entries[i]));
  }
  entries[0].row_count = 5;  // a replacement keeps one row per id
  ASSERT_TRUE(insert_entry(*empty, *fx.db, log, 10, entries[0]));
  // Id 8 belongs to the index tb. The result tells whether a row was there, so deleting it again
  // succeeds and gives false.
  auto deleted = delete_entry(*empty, *fx.db, log, 8);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  auto again = delete_entry(*empty, *fx.db, log, 8);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto rows = read_catalog_rows(*empty, fx.db->pool());
  ASSERT_TRUE(rows);
  std::vector<std::int64_t> ids;
  for (const auto& [id, e] : *rows) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{6, 7, 9, 10}));  // id order
  // Id 10 must hold the replacement, with 5 rows in place of 1000.
  EXPECT_EQ(rows->back().second, entries[0]);
  ASSERT_TRUE(empty->check(fx.db->pool()));
}

std::string load_error(const std::vector<SchemaEntry>& entries, std::uint64_t database = 0) {
  auto tables = tables_from_catalog(entries, database);
  return tables ? "" : std::string(tables.error().detail());
}

// Five entries make two tables, since the indexes and the trigger hang on t. The PRIMARY KEY
// already describes an automatic index, and the entry of that name only supplies its root.
TEST(CatalogTables, TablesViewsIndexesAndTriggers) {
  auto tables = tables_from_catalog(sample_entries(), 0);
  ASSERT_TRUE(tables) << tables.error().detail();
  ASSERT_EQ(tables->size(), 2u);
  const sql::TableInfo& t = (*tables)[0];
  EXPECT_EQ(t.root, 3u);
  ASSERT_EQ(t.indexes.size(), 2u);
  EXPECT_EQ(t.indexes[0].name, "sqlite_autoindex_t_1");
  EXPECT_EQ(t.indexes[0].root, 4u);  // the automatic index takes its entry's root
  EXPECT_EQ(t.indexes[1].name, "tb");
  EXPECT_EQ(t.indexes[1].root, 5u);
  ASSERT_EQ(t.triggers.size(), 1u);
  const sql::TableInfo& v = (*tables)[1];
  EXPECT_EQ(v.kind, sql::TableKind::View);
  EXPECT_TRUE(v.view.has_value());
  EXPECT_EQ(v.create_sql, "CREATE VIEW v AS SELECT a FROM t");

  // An automatic index the table does not describe leaves the table as it is.
  auto stray = sample_entries();
  // The index described by the PRIMARY KEY now finds no entry of its name and keeps root 0, the
  // value catalog_from_sql looks for when it hands out pages.
  stray[1].name = "sqlite_autoindex_t_9";
  auto with_stray = tables_from_catalog(stray, 0);
  ASSERT_TRUE(with_stray);
  EXPECT_EQ((*with_stray)[0].indexes[0].root, 0u);

  // A trigger whose table is missing disappears; only triggers load as nothing.
  auto orphan = entry(SchemaKind::Trigger, "tr2", "gone", "CREATE TRIGGER tr2 AFTER INSERT ON gone BEGIN SELECT 1; END", 0);
  auto only_triggers = tables_from_catalog(std::vector<SchemaEntry>{orphan}, 0);
  ASSERT_TRUE(only_triggers);
  EXPECT_TRUE(only_triggers->empty());
}

// All three triggers name the table t, but m is written for main.t. Loaded as database 1, which is
// temp, m is left out while the qualified k and the plain u stay.
TEST(CatalogTables, TempTriggersOnOtherDatabasesStayOut) {
  std::vector<SchemaEntry> temp = {
      entry(SchemaKind::Table, "t", "t", "CREATE TABLE t(a)", 2),
      entry(SchemaKind::Trigger, "m", "t", "CREATE TRIGGER m AFTER INSERT ON main.t BEGIN SELECT 1; END", 0),
      entry(SchemaKind::Trigger, "k", "t", "CREATE TRIGGER k AFTER INSERT ON temp.t BEGIN SELECT 1; END", 0),
      entry(SchemaKind::Trigger, "u", "t", "CREATE TRIGGER u AFTER INSERT ON t BEGIN SELECT 1; END", 0)};
  auto in_temp = tables_from_catalog(temp, 1);
  ASSERT_TRUE(in_temp);
  std::vector<std::string> names;
  for (const auto& trigger : (*in_temp)[0].triggers) names.push_back(trigger.name);
  EXPECT_EQ(names, (std::vector<std::string>{"k", "u"}));
  auto in_main = tables_from_catalog(temp, 0);
  ASSERT_TRUE(in_main);
  EXPECT_EQ((*in_main)[0].triggers.size(), 3u);  // the qualifier is not looked at elsewhere
}

TEST(CatalogTables, Refusals) {
  auto index = entry(SchemaKind::Index, "i", "gone", "CREATE INDEX i ON gone(a)", 4);
  // An index without its table is an error, whether the catalog has other tables or none, while a
  // trigger in that position is dropped quietly.
  EXPECT_EQ(load_error({index}), "the catalog has an index on gone, which it has no table for");
  EXPECT_EQ(load_error({entry(SchemaKind::Table, "t", "t", "CREATE TABLE t(a)", 2), index}),
            "the catalog has an index on gone, which it has no table for");
  // Empty SQL is accepted for an automatic index but not for a table.
  EXPECT_EQ(load_error({entry(SchemaKind::Table, "t", "t", "", 2)}), "in table t");
  EXPECT_EQ(load_error({entry(SchemaKind::View, "v", "v", "CREATE VIEW v AS SELEC 1", 0)}), "in view v");
  EXPECT_EQ(load_error({entry(SchemaKind::Table, "t", "t", "CREATE TABLE t(a)", 2),
                        entry(SchemaKind::Index, "i", "t", "CREATE INDEX i ON t", 3)}),
            "in index i");
  // The trigger's table is missing too, yet the load fails: the text is parsed before the trigger
  // could be dropped as an orphan.
  EXPECT_EQ(load_error({entry(SchemaKind::Trigger, "g", "t", "CREATE TRIGGER g", 0)}), "in trigger g");
  // A root past 32 bits fails before any text is parsed.
  EXPECT_EQ(load_error({entry(SchemaKind::Table, "big", "big", "not sql", 4294967296ull)}),
            "big is rooted past the largest page a catalog entry can name");
}

TEST(SchemaFixture, LoadsTablesIndexesViewsAndTriggers) {
  const CatalogSnapshot catalog = testing::catalog_from_sql(
      {"CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT UNIQUE)",
       "CREATE TABLE c(id INTEGER PRIMARY KEY, p REFERENCES p(id) ON DELETE CASCADE, CHECK (id > 0))",
       "CREATE INDEX cp ON c(p)", "CREATE VIEW pv AS SELECT name FROM p",
       "CREATE TRIGGER ct AFTER INSERT ON c BEGIN UPDATE p SET name = 'x' WHERE id = new.p; END",
       "CREATE TEMP TABLE scratch(x)"});
  const sql::TableInfo* c = catalog.find_table(std::nullopt, "c");
  ASSERT_NE(c, nullptr);
  // INTEGER PRIMARY KEY needs no index of its own, so cp is the only one on c.
  EXPECT_EQ(c->indexes.size(), 1u);
  EXPECT_EQ(c->triggers.size(), 1u);
  EXPECT_EQ(c->foreign_keys.size(), 1u);
  EXPECT_EQ(c->checks.size(), 1u);
  const sql::TableInfo* p = catalog.find_table(std::nullopt, "p");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->indexes.size(), 1u);
  // The written objects p, c, cp and scratch take pages 2 to 5, so the automatic index for the
  // UNIQUE name gets 6.
  EXPECT_NE(p->indexes[0].root, 0u);
  // The TEMP table is looked up with its database named; the other lookups leave the database
  // open.
  ASSERT_NE(catalog.find_table(std::string_view("temp"), "scratch"), nullptr);
  EXPECT_NE(catalog.find_table(std::nullopt, "sqlite_schema"), nullptr);
  EXPECT_NE(catalog.find_table(std::nullopt, "pv"), nullptr);
}

}  // namespace
}  // namespace qv::paged
