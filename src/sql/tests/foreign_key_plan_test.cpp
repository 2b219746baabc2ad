// The foreign-key plan: parent-key resolution, cycles, the generated trigger
// texts and the violation, orphan and sweep queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/testing/schema_fixture.h"
#include "sql/parser.h"
#include "sql/plan/foreign_key_plan.h"

namespace qv::sql {
namespace {

using foreign_key::plan_schema;
using foreign_key::trigger_text;
using Kind = ForeignKeyTriggerKind;

// The main database's tables of a schema built from CREATE texts.
std::vector<TableInfo> tables_from(const std::vector<std::string>& creates) {
  // The snapshot is a local that ends with this function, so the tables are copied out by value
  // instead of being handed on as the pointers that tables_of gives.
  const CatalogSnapshot snapshot = qv::testing::catalog_from_sql(creates);
  std::vector<TableInfo> tables;
  for (const TableInfo* table : snapshot.tables_of(0)) tables.push_back(*table);
  return tables;
}

// Looks a table up by its folded name, so tests pass lower-case names. The result refers into the
// given vector and lives no longer than it. A miss records a failure without stopping the test and
// returns an empty table, on which the caller goes on.
const TableInfo& named(const std::vector<TableInfo>& tables, std::string_view folded) {
  for (const TableInfo& table : tables) {
    if (table.folded == folded) return table;
  }
  // Static because it is returned by reference and must outlive the call.
  static const TableInfo none;
  ADD_FAILURE() << "no table " << folded;
  return none;
}

std::string text_of(const std::vector<TableInfo>& tables, std::string_view child, std::string_view parent, Kind kind,
                    std::size_t key = 0) {
  const TableInfo& c = named(tables, child);
  return trigger_text(c, named(tables, parent), c.foreign_keys.at(key), kind, "main").value_or("<none>");
}

TEST(ForeignKeyPlan, GeneratedTriggerTexts) {
  // The orders table has two keys on the same parent: key 0 through the INTEGER PRIMARY KEY and
  // key 1 through a UNIQUE column with its own collation. Between them they cover CASCADE, SET
  // NULL and SET DEFAULT.
  const auto tables = tables_from({
      "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE UNIQUE)",
      "CREATE TABLE orders(cust REFERENCES customers(id) ON DELETE CASCADE ON UPDATE SET NULL, "
      "who DEFAULT 'x' REFERENCES customers(name) ON DELETE SET DEFAULT ON UPDATE CASCADE)",
  });
  // CASCADE deletes the children after the parent row is gone. The comparison has the child column
  // on its left, whose collation would otherwise win, so the parent column's collation is spelled
  // out. Tables in the body carry the schema name, while the trigger's own name and its ON table
  // do not.
  EXPECT_EQ(text_of(tables, "orders", "customers", Kind::ParentDelete),
            "CREATE TRIGGER \"sqlite_fk_orders_0_pd\" AFTER DELETE ON \"customers\" BEGIN DELETE FROM "
            "\"main\".\"orders\" WHERE \"cust\" = OLD.\"id\" COLLATE \"binary\"; END");
  // A NULL key makes the WHERE false, so no RAISE runs and the row goes in. With cust = 3 and no
  // customer 3, NOT EXISTS holds and the insert aborts. The unary plus takes away the affinity of
  // NEW."cust", so the value is compared under the parent column's affinity, whatever type the
  // child column declares.
  EXPECT_EQ(text_of(tables, "orders", "customers", Kind::ChildInsert),
            "CREATE TRIGGER \"sqlite_fk_orders_0_ci\" BEFORE INSERT ON \"orders\" BEGIN SELECT RAISE(ABORT, "
            "'FOREIGN KEY constraint failed') WHERE NEW.\"cust\" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
            "\"main\".\"customers\" WHERE \"id\" = +NEW.\"cust\"); END");
  // The same check as for an insert, but UPDATE OF limits it to statements that assign a key
  // column; changing other columns of orders costs no lookup.
  EXPECT_EQ(text_of(tables, "orders", "customers", Kind::ChildUpdate),
            "CREATE TRIGGER \"sqlite_fk_orders_0_cu\" BEFORE UPDATE OF \"cust\" ON \"orders\" BEGIN SELECT "
            "RAISE(ABORT, 'FOREIGN KEY constraint failed') WHERE NEW.\"cust\" IS NOT NULL AND NOT EXISTS (SELECT 1 "
            "FROM \"main\".\"customers\" WHERE \"id\" = +NEW.\"cust\"); END");
  // WHEN skips updates that leave the key as it was, such as SET id = id. It uses IS NOT because
  // <> yields NULL when either side is NULL, and the trigger would then miss a change to or from
  // NULL.
  EXPECT_EQ(text_of(tables, "orders", "customers", Kind::ParentUpdate),
            "CREATE TRIGGER \"sqlite_fk_orders_0_pu\" AFTER UPDATE OF \"id\" ON \"customers\" WHEN OLD.\"id\" IS NOT "
            "NEW.\"id\" BEGIN UPDATE \"main\".\"orders\" SET \"cust\" = NULL WHERE \"cust\" = OLD.\"id\" COLLATE "
            "\"binary\"; END");
  // The parent column's collation, and the child column's default.
  EXPECT_EQ(text_of(tables, "orders", "customers", Kind::ParentDelete, 1),
            "CREATE TRIGGER \"sqlite_fk_orders_1_pd\" AFTER DELETE ON \"customers\" BEGIN UPDATE \"main\".\"orders\" "
            "SET \"who\" = ('x') WHERE \"who\" = OLD.\"name\" COLLATE \"NOCASE\"; END");
  // After the parent has changed, its children still hold the old name, so they are found through
  // OLD and given NEW. With NOCASE a child holding 'bob' follows a parent that was called 'Bob'.
  EXPECT_EQ(text_of(tables, "orders", "customers", Kind::ParentUpdate, 1),
            "CREATE TRIGGER \"sqlite_fk_orders_1_pu\" AFTER UPDATE OF \"name\" ON \"customers\" WHEN OLD.\"name\" IS "
            "NOT NEW.\"name\" BEGIN UPDATE \"main\".\"orders\" SET \"who\" = NEW.\"name\" WHERE \"who\" = "
            "OLD.\"name\" COLLATE \"NOCASE\"; END");
}

TEST(ForeignKeyPlan, RestrictNoActionAndCompositeKeys) {
  // The key names no parent columns, so it refers to the primary key of p, and the columns pair up
  // by position: x with a, y with b.
  const auto tables = tables_from({
      "CREATE TABLE p(a, b, PRIMARY KEY(a, b))",
      "CREATE TABLE c(x, y, FOREIGN KEY(x, y) REFERENCES p ON DELETE RESTRICT)",
  });
  // RESTRICT checks in a BEFORE trigger, while the other actions run AFTER. Both column pairs are
  // joined by AND: a child (1, 2) holds back the parent row (1, 2) but not (1, 3).
  EXPECT_EQ(text_of(tables, "c", "p", Kind::ParentDelete),
            "CREATE TRIGGER \"sqlite_fk_c_0_pd\" BEFORE DELETE ON \"p\" BEGIN SELECT RAISE(ABORT, 'FOREIGN KEY "
            "constraint failed') WHERE EXISTS (SELECT 1 FROM \"main\".\"c\" WHERE \"x\" = OLD.\"a\" COLLATE "
            "\"binary\" AND \"y\" = OLD.\"b\" COLLATE \"binary\"); END");
  // Without an ON UPDATE clause the action is NO ACTION, a check that runs after the update. A
  // change to either key column is enough to fire it, hence the OR in WHEN, but a child must match
  // the whole old key to stop the update.
  EXPECT_EQ(text_of(tables, "c", "p", Kind::ParentUpdate),
            "CREATE TRIGGER \"sqlite_fk_c_0_pu\" AFTER UPDATE OF \"a\", \"b\" ON \"p\" WHEN OLD.\"a\" IS NOT NEW.\"a\" "
            "OR OLD.\"b\" IS NOT NEW.\"b\" BEGIN SELECT RAISE(ABORT, 'FOREIGN KEY constraint failed') WHERE EXISTS "
            "(SELECT 1 FROM \"main\".\"c\" WHERE \"x\" = OLD.\"a\" COLLATE \"binary\" AND \"y\" = OLD.\"b\" COLLATE "
            "\"binary\"); END");
}

TEST(ForeignKeyPlan, QuotingIsByteForByte) {
  const auto tables = tables_from({
      "CREATE TABLE \"pa\"\"r\"(\"k\"\"1\" PRIMARY KEY)",
      "CREATE TABLE \"chïld\"(\"r\"\"ef\" REFERENCES \"pa\"\"r\")",
  });
  // A double quote within a name is doubled wherever the name is written, so the table pa"r
  // appears as "pa""r". The non-ASCII letter passes unchanged into both the trigger name and the
  // table name.
  EXPECT_EQ(text_of(tables, "chïld", "pa\"r", Kind::ChildInsert),
            "CREATE TRIGGER \"sqlite_fk_chïld_0_ci\" BEFORE INSERT ON \"chïld\" BEGIN SELECT RAISE(ABORT, "
            "'FOREIGN KEY constraint failed') WHERE NEW.\"r\"\"ef\" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
            "\"main\".\"pa\"\"r\" WHERE \"k\"\"1\" = +NEW.\"r\"\"ef\"); END");
  EXPECT_EQ(foreign_key::quoted_names({"a", "b\"c"}), "\"a\", \"b\"\"c\"");
  // The name is built from the child table, the key's position in decimal and a two-letter suffix
  // for the kind. Parent-side triggers carry the child's name too, which keeps them apart when
  // several tables refer to one parent.
  EXPECT_EQ(foreign_key::trigger_name("orders", 12, Kind::ParentUpdate), "sqlite_fk_orders_12_pu");
}

TEST(ForeignKeyPlan, ParentKeyUniqueness) {
  // Each index on r sets up one way of matching or missing a key: another collation than the
  // column's, columns in another order, and a collation that only repeats the default.
  auto tables = tables_from({
      "CREATE TABLE r(id INTEGER PRIMARY KEY, u UNIQUE, n COLLATE NOCASE, m, w, z)",
      "CREATE UNIQUE INDEX r_n ON r(n COLLATE BINARY)",
      "CREATE UNIQUE INDEX r_mw ON r(w, m)",
      "CREATE UNIQUE INDEX r_z ON r(z COLLATE binary)",
      "CREATE TABLE nokey(a)",
  });
  const TableInfo& r = named(tables, "r");
  // Fills in just the parent side of a key. The same text serves as written and folded name, so it
  // has to be passed in lower case.
  auto key = [](std::string parent, std::vector<std::string> columns) {
    ForeignKeyInfo fk;
    fk.parent = parent;
    fk.parent_folded = parent;
    fk.parent_columns = std::move(columns);
    return fk;
  };
  // Column names match without regard to case.
  EXPECT_TRUE(foreign_key::parent_key_is_unique(r, key("r", {"ID"})));
  // An empty column list stands for the parent's primary key.
  EXPECT_TRUE(foreign_key::parent_key_is_unique(r, key("r", {})));
  EXPECT_TRUE(foreign_key::parent_key_is_unique(r, key("r", {"u"})));
  // The index is on (w, m): the order of the columns does not matter, only that the sets are
  // equal.
  EXPECT_TRUE(foreign_key::parent_key_is_unique(r, key("r", {"m", "w"})));
  EXPECT_TRUE(foreign_key::parent_key_is_unique(r, key("r", {"z"})));  // binary spelled out is the default
  EXPECT_FALSE(foreign_key::parent_key_is_unique(r, key("r", {"n"})));  // the index collates differently
  // The index on (w, m) says nothing about m alone: the rows (1, 5) and (2, 5) are both allowed
  // and share m = 5.
  EXPECT_FALSE(foreign_key::parent_key_is_unique(r, key("r", {"m"})));
  // The pair cannot repeat, since u is already unique, but the key needs an index over exactly its
  // columns, and one over a part of them does not count.
  EXPECT_FALSE(foreign_key::parent_key_is_unique(r, key("r", {"u", "m"})));
  // With no columns named and no primary key to fall back on, there is no parent key at all, so
  // parent_columns gives nothing either.
  EXPECT_FALSE(foreign_key::parent_key_is_unique(named(tables, "nokey"), key("nokey", {})));
  EXPECT_FALSE(foreign_key::parent_columns(key("nokey", {}), named(tables, "nokey")));
}

TEST(ForeignKeyPlan, PlanEntriesFaultsAndCycles) {
  auto tables = tables_from({
      "CREATE TABLE lonely(a)",
      "CREATE TABLE node(id INTEGER PRIMARY KEY, up REFERENCES node(id) DEFERRABLE INITIALLY DEFERRED)",
      "CREATE TABLE a(id INTEGER PRIMARY KEY, b_id REFERENCES b)",
      "CREATE TABLE b(id INTEGER PRIMARY KEY, a_id REFERENCES a)",
      "CREATE TABLE kid(p REFERENCES nokey, q REFERENCES Missing(x))",
      "CREATE TABLE nokey(v)",
  });
  // Planning changes the tables in place and needs the whole schema at once, because a key adds
  // entries to its child and to its parent, and a cycle shows only across tables.
  plan_schema(tables, "main", Limits());

  // A table that is neither child nor parent of a key gets no entries.
  EXPECT_TRUE(named(tables, "lonely").foreign_key_triggers.empty());

  const TableInfo& node = named(tables, "node");
  EXPECT_TRUE(node.foreign_keys[0].cyclic);
  // The node table is both child and parent of its one key, so all four triggers land on it, child
  // side first. The count is asserted because the loop below indexes the entries.
  ASSERT_EQ(node.foreign_key_triggers.size(), 4u);
  const std::vector<std::string> names = {"sqlite_fk_node_0_ci", "sqlite_fk_node_0_cu", "sqlite_fk_node_0_pd",
                                          "sqlite_fk_node_0_pu"};
  for (std::size_t i = 0; i < 4; ++i) {
    const ForeignKeyTrigger& entry = node.foreign_key_triggers[i];
    ASSERT_TRUE(entry.trigger);
    EXPECT_EQ(entry.trigger->name, names[i]);
    EXPECT_TRUE(entry.self_referencing);
    EXPECT_TRUE(entry.deferred);
    EXPECT_TRUE(entry.is_check);  // NO ACTION on both sides
    EXPECT_TRUE(entry.fault.empty());
  }
  EXPECT_EQ(node.foreign_key_triggers[0].trigger->event, catalog_view::TriggerEvent::insert());
  // The update event names the child's key column, matching UPDATE OF "up" in the text.
  EXPECT_EQ(node.foreign_key_triggers[1].trigger->event, catalog_view::TriggerEvent::update({"up"}));
  EXPECT_EQ(node.foreign_key_triggers[2].trigger->event, catalog_view::TriggerEvent::del());
  EXPECT_EQ(node.foreign_key_triggers[2].trigger->time, TriggerTime::After);
  EXPECT_TRUE(node.foreign_key_triggers[3].trigger->when.has_value());
  EXPECT_EQ(node.foreign_key_triggers[0].trigger->body.size(), 1u);
  // A row that references itself passes the child check.
  EXPECT_NE(text_of(tables, "node", "node", Kind::ChildInsert).find(" AND NOT (+NEW.\"id\" IS +NEW.\"up\"); END"),
            std::string::npos);

  // Here the cycle runs through two tables: a refers to b and b back to a.
  EXPECT_TRUE(named(tables, "a").foreign_keys[0].cyclic);
  EXPECT_TRUE(named(tables, "b").foreign_keys[0].cyclic);
  ASSERT_EQ(named(tables, "a").foreign_key_triggers.size(), 4u);  // ci, cu of a's key; pd, pu of b's
  // The trigger fires on a but is named after b, the child of the key it serves. A table's own
  // keys come before those that point at it.
  EXPECT_EQ(named(tables, "a").foreign_key_triggers[2].trigger->name, "sqlite_fk_b_0_pd");

  const TableInfo& kid = named(tables, "kid");
  EXPECT_FALSE(kid.foreign_keys[0].cyclic);
  // A key that cannot be resolved leaves one entry holding a fault instead of the usual insert and
  // update pair, so two bad keys give two entries.
  ASSERT_EQ(kid.foreign_key_triggers.size(), 2u);
  EXPECT_EQ(kid.foreign_key_triggers[0].fault, "foreign key mismatch - \"kid\" referencing \"nokey\"");
  EXPECT_TRUE(kid.foreign_key_triggers[0].is_check);
  // The message keeps the parent's name as it was written, not folded, and adds the schema.
  EXPECT_EQ(kid.foreign_key_triggers[1].fault, "no such table: main.Missing");
  EXPECT_FALSE(kid.foreign_key_triggers[1].trigger);
  // The parent side of a mismatched key reports it too, as a non-check entry.
  const TableInfo& nokey = named(tables, "nokey");
  // Only the key to nokey shows up here. The key to Missing has no parent table that could hold an
  // entry.
  ASSERT_EQ(nokey.foreign_key_triggers.size(), 1u);
  EXPECT_EQ(nokey.foreign_key_triggers[0].fault, "foreign key mismatch - \"kid\" referencing \"nokey\"");
  EXPECT_FALSE(nokey.foreign_key_triggers[0].is_check);

  // Planning again gives the same entries.
  auto again = tables;
  // The copy already holds its planned entries, so equality shows that planning replaces them and
  // does not append a second set.
  plan_schema(again, "main", Limits());
  EXPECT_EQ(again, tables);
}

TEST(ForeignKeyPlan, ParentSideActionsAreChecksOnlyForNoAction) {
  auto tables = tables_from({
      "CREATE TABLE p(id INTEGER PRIMARY KEY)",
      "CREATE TABLE c(r REFERENCES p ON DELETE RESTRICT ON UPDATE CASCADE)",
  });
  plan_schema(tables, "main", Limits());
  // The table p has no keys of its own, so it holds just the parent pair: delete at 0, update at
  // 1.
  const auto& entries = named(tables, "p").foreign_key_triggers;
  ASSERT_EQ(entries.size(), 2u);
  // RESTRICT raises the same error as NO ACTION but still does not count as a check.
  EXPECT_FALSE(entries[0].is_check);
  EXPECT_EQ(entries[0].trigger->time, TriggerTime::Before);
  EXPECT_FALSE(entries[1].is_check);
  EXPECT_FALSE(entries[1].self_referencing);
}

TEST(ForeignKeyPlan, ViolationOrphanAndSweepTexts) {
  // The keys of c, by position: 0 SET DEFAULT with a number, 1 CASCADE, 2 SET NULL, 3 no action, 4
  // SET DEFAULT with a bare word. The table w has no rowid.
  const auto tables = tables_from({
      "CREATE TABLE p(id INTEGER PRIMARY KEY)",
      "CREATE TABLE c(r DEFAULT 0 REFERENCES p ON DELETE SET DEFAULT, s REFERENCES p ON DELETE CASCADE, "
      "t REFERENCES p ON DELETE SET NULL, u REFERENCES p, v DEFAULT abc REFERENCES p ON DELETE SET DEFAULT)",
      "CREATE TABLE w(k PRIMARY KEY, r REFERENCES p) WITHOUT ROWID",
  });
  const TableInfo& p = named(tables, "p");
  const TableInfo& c = named(tables, "c");
  const TableInfo& w = named(tables, "w");
  EXPECT_EQ(foreign_key::violation_query(c, p, c.foreign_keys[0], "main"),
            "SELECT c.rowid FROM \"main\".\"c\" AS c WHERE c.\"r\" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
            "\"main\".\"p\" AS p WHERE p.\"id\" = +c.\"r\")");
  // A WITHOUT ROWID table has no rowid to report, so the query gives one NULL for each violating
  // row.
  EXPECT_EQ(foreign_key::violation_query(w, p, w.foreign_keys[0], "main"),
            "SELECT NULL FROM \"main\".\"w\" AS c WHERE c.\"r\" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
            "\"main\".\"p\" AS p WHERE p.\"id\" = +c.\"r\")");
  // This query takes no parent table: it lists every row whose key is not NULL, without looking
  // for a match.
  EXPECT_EQ(foreign_key::orphan_query(w, w.foreign_keys[0], "aux"),
            "SELECT NULL FROM \"aux\".\"w\" AS c WHERE c.\"r\" IS NOT NULL");
  // The sweep statements name the child by its own quoted name, where the violation query uses the
  // alias c. Each % marks a place for the column name.
  const std::string missing = " WHERE \"c\".\"%\" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM \"main\".\"p\" AS p "
                              "WHERE p.\"id\" = +\"c\".\"%\")";
  auto where = [&](std::string column) {
    std::string out = missing;
    // The search starts from the front each time, so it ends only because the column names put in
    // contain no % themselves.
    for (auto at = out.find('%'); at != std::string::npos; at = out.find('%')) out.replace(at, 1, column);
    return out;
  };
  EXPECT_EQ(foreign_key::sweep_statement(c, p, c.foreign_keys[0], "main"),
            "UPDATE \"main\".\"c\" SET \"r\" = (0)" + where("r"));
  EXPECT_EQ(foreign_key::sweep_statement(c, p, c.foreign_keys[1], "main"), "DELETE FROM \"main\".\"c\"" + where("s"));
  EXPECT_EQ(foreign_key::sweep_statement(c, p, c.foreign_keys[2], "main"),
            "UPDATE \"main\".\"c\" SET \"t\" = NULL" + where("t"));
  // NO ACTION has no repair to make, so there is no statement for it.
  EXPECT_FALSE(foreign_key::sweep_statement(c, p, c.foreign_keys[3], "main"));
  // A default written as a bare name is that name as text.
  EXPECT_EQ(foreign_key::sweep_statement(c, p, c.foreign_keys[4], "main"),
            "UPDATE \"main\".\"c\" SET \"v\" = ('abc')" + where("v"));
  // Every generated text parses.
  for (Kind kind : {Kind::ChildInsert, Kind::ChildUpdate, Kind::ParentDelete, Kind::ParentUpdate}) {
    for (std::size_t k = 0; k < c.foreign_keys.size(); ++k) {
      EXPECT_TRUE(foreign_key::trigger_for(c, p, c.foreign_keys[k], kind, "main", Limits())) << k;
    }
  }
}

TEST(ForeignKeyPlan, KeysThatDoNotResolveBuildNothing) {
  auto tables = tables_from({"CREATE TABLE p(a, b, PRIMARY KEY(a, b))", "CREATE TABLE c(x)"});
  const TableInfo& p = named(tables, "p");
  const TableInfo& c = named(tables, "c");
  // Each of the three keys fails in its own way: a column position outside the one-column table c,
  // too few columns for the parent key, and no columns at all.
  ForeignKeyInfo past;
  past.columns = {5};
  ForeignKeyInfo short_key;
  short_key.columns = {0};  // one child column against a two-column parent key
  ForeignKeyInfo empty;
  for (const ForeignKeyInfo* key : {&past, &short_key, &empty}) {
    EXPECT_FALSE(foreign_key::trigger_for(c, p, *key, Kind::ChildInsert, "main", Limits()));
    EXPECT_FALSE(foreign_key::violation_query(c, p, *key, "main"));
    EXPECT_FALSE(foreign_key::sweep_statement(c, p, *key, "main"));
  }
  // The short key is left out here: its one column exists, and with no parent passed in, a wrong
  // column count cannot show.
  EXPECT_FALSE(foreign_key::orphan_query(c, past, "main"));
  EXPECT_FALSE(foreign_key::orphan_query(c, empty, "main"));
  EXPECT_FALSE(foreign_key::child_columns(past, c));
}

TEST(ForeignKeyPlan, RowSelectorAvoidsColumnsNamedLikeTheRowid) {
  const auto tables = tables_from({
      "CREATE TABLE p(id INTEGER PRIMARY KEY)",
      "CREATE TABLE c1(rowid, r REFERENCES p)",
      "CREATE TABLE c2(Rowid, _ROWID_, r REFERENCES p)",
      "CREATE TABLE c3(rowid, _rowid_, oid, k INTEGER PRIMARY KEY, r REFERENCES p)",
      "CREATE TABLE c4(rowid, _rowid_, oid, r REFERENCES p)",
  });
  const TableInfo& p = named(tables, "p");
  // The selector is the first of rowid, _rowid_ and oid that no column has taken, in any case of
  // letters. If all three are taken, the INTEGER PRIMARY KEY column stands in, since it is the
  // rowid under another name; without one, NULL remains.
  const struct {
    const char* table;
    const char* selector;
  } cases[] = {{"c1", "c._rowid_"}, {"c2", "c.oid"}, {"c3", "c.\"k\""}, {"c4", "NULL"}};
  for (const auto& c : cases) {
    const TableInfo& child = named(tables, c.table);
    const auto query = foreign_key::violation_query(child, p, child.foreign_keys[0], "main");
    ASSERT_TRUE(query) << c.table;
    // Only the part before FROM is compared, as the rest does not depend on the selector. The
    // orphan query below has to pick the same one.
    EXPECT_EQ(query->substr(0, query->find(" FROM")), std::string("SELECT ") + c.selector) << c.table;
    const auto orphans = foreign_key::orphan_query(child, child.foreign_keys[0], "main");
    ASSERT_TRUE(orphans) << c.table;
    EXPECT_EQ(orphans->substr(0, orphans->find(" FROM")), std::string("SELECT ") + c.selector) << c.table;
  }
}

}  // namespace
}  // namespace qv::sql
