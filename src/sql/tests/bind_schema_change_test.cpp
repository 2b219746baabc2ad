// Binding CREATE VIEW, CREATE TRIGGER, DROP, ALTER TABLE, CREATE TABLE ... AS
// SELECT and CREATE VIRTUAL TABLE into directives: what each carries, and the
// refusals that the differential test cannot compare.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/binder.h"
#include "sql/tests/directive_test_support.h"

namespace qv::sql {
namespace {

using testing::bind_directive_text;
using testing::payload;

// Built on first use and then shared as a const reference, so no test can change what another one
// sees.
const CatalogSnapshot& schema() {
  // The first list fills main, or temp where the statement says TEMP, and the second list fills
  // aux. The tests below rely on the resulting database numbers: 0 for main, 1 for temp and 2 for
  // aux.
  static const CatalogSnapshot catalog = testing::directive_catalog(
      {
          "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c REAL)",
          "CREATE TABLE one(x)",
          "CREATE TABLE typed(i INTEGER, s TEXT, r REAL, n NUMERIC, d DECIMAL(5), x)",
          "CREATE INDEX t_c ON t(c)",
          "CREATE INDEX t_bc ON t(b, c)",
          "CREATE VIEW v AS SELECT a, b FROM t",
          "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END",
          "CREATE VIRTUAL TABLE vt USING fts5(body)",
          "CREATE TEMP TABLE tt(q)",
          "CREATE TABLE sqlite_sequence(name, seq)",
      },
      {"CREATE TABLE ta(a, w)"});
  return catalog;
}

// Strips spaces but no tabs or line breaks. Testing for empty before front() and back() keeps an
// all-blank text from being read past its end. The view is a copy, so shortening it leaves the
// caller's text alone.
std::string trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // Returns an owning string because the view may point into a temporary, such as the substr
  // result that AddColumnVerdicts passes in.
  return std::string(text);
}

// A statement that binds gives the empty string, so comparing with "" asserts success.
std::string error_of(std::string_view text) { return bind_directive_text(schema(), text).error; }

// ---- CREATE VIEW and CREATE TRIGGER ---------------------------------------

TEST(BindSchemaChange, CreateViewCarriesNameDatabaseAndOffset) {
  const std::string text = "CREATE TEMP VIEW IF NOT EXISTS \"New V\" AS SELECT * FROM aux.ta";
  const auto binding = bind_directive_text(schema(), text);
  ASSERT_TRUE(binding.ok()) << binding.error;
  const auto& view = payload<BoundDirective::CreateView>(binding);
  EXPECT_EQ(view.name, "New V");
  EXPECT_EQ(view.database, 1u);
  // The name comes back without its quotes, but the offset points at the opening quote in the
  // statement. Adding the length of the name to the offset would therefore not give the end of a
  // quoted name.
  EXPECT_EQ(view.name_offset, text.find("\"New V\""));
  EXPECT_TRUE(view.if_not_exists);
  EXPECT_FALSE(view.exists);
  // The first number of a pair is the database. There is a single entry, for temp where the view
  // is created, although its query names a table in aux.
  EXPECT_EQ(binding.cookies, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{1, 1}}));

  // A new view with a parameter is refused, as the :name case below shows, so success here means
  // that the existing name settles the matter first.
  const auto existing = bind_directive_text(schema(), "CREATE VIEW IF NOT EXISTS v AS SELECT ?1");
  ASSERT_TRUE(existing.ok()) << existing.error;
  EXPECT_TRUE(payload<BoundDirective::CreateView>(existing).exists);
}

// Lookups ignore case while the messages repeat the name as typed: T finds table t, yet the text
// says "table T already exists". Database names such as Aux and Nowhere are echoed in the same
// way.
TEST(BindSchemaChange, CreateViewRefusals) {
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"CREATE VIEW v AS SELECT 1", "view v already exists"},
      {"CREATE VIEW T AS SELECT 1", "table T already exists"},
      {"CREATE VIEW t_c AS SELECT 1", "there is already an index named t_c"},
      {"CREATE VIEW v2 AS SELECT :name", "parameters are not allowed in views"},
      {"CREATE VIEW v2 AS SELECT * FROM Aux.ta", "view v2 cannot reference objects in database Aux"},
      {"CREATE VIEW aux.v2 AS SELECT * FROM ta JOIN main.t", "view v2 cannot reference objects in database main"},
      {"CREATE VIEW SQLITE_x AS SELECT 1", "object name reserved for internal use: SQLITE_x"},
      {"CREATE TEMP VIEW aux.v2 AS SELECT 1", "temporary table name must be unqualified"},
      {"CREATE VIEW Nowhere.v2 AS SELECT 1", "unknown database Nowhere"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.sql), c.error) << c.sql;
  // The existing name is pointed at; the cross-database message has no position.
  EXPECT_EQ(bind_directive_text(schema(), "CREATE VIEW v AS SELECT 1").error_span, (Span{12, 13}));
  // Spans run from a start offset to an end offset that is not included. "CREATE VIEW " has 12
  // characters, so v is {12, 13} and the seven letters of Nowhere give {12, 19}. An unknown
  // database is marked at the qualifier and not at the view name.
  EXPECT_EQ(bind_directive_text(schema(), "CREATE VIEW Nowhere.v2 AS SELECT 1").error_span, (Span{12, 19}));
  // The reserved prefix includes the underscore, so sqlitex is an ordinary name, while SQLITE_x
  // above is refused whatever its case.
  EXPECT_EQ(error_of("CREATE VIEW sqlitex AS SELECT 1"), "");
  // Naming temp as the schema gives the same freedom as the TEMP keyword: the view may read from
  // another database.
  EXPECT_EQ(error_of("CREATE VIEW temp.v2 AS SELECT * FROM aux.ta"), "");
}

TEST(BindSchemaChange, CreateTriggerCarriesTableAndDatabase) {
  const std::string text = "CREATE TEMP TRIGGER tr2 AFTER INSERT ON aux.ta BEGIN SELECT 1; END";
  const auto binding = bind_directive_text(schema(), text);
  ASSERT_TRUE(binding.ok()) << binding.error;
  const auto& trigger = payload<BoundDirective::CreateTrigger>(binding);
  EXPECT_EQ(trigger.name, "tr2");
  EXPECT_EQ(trigger.table, "ta");
  // This is the trigger's own database, temp, and not that of its table, which is in aux (2). The
  // table field holds the bare name ta, so these two fields together do not locate the table.
  EXPECT_EQ(trigger.database, 1u);
  EXPECT_EQ(trigger.name_offset, text.find("tr2"));
  EXPECT_FALSE(trigger.exists);

  const auto again = bind_directive_text(schema(), "CREATE TRIGGER IF NOT EXISTS TR INSTEAD OF DELETE ON v BEGIN SELECT 1; END");
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_TRUE(payload<BoundDirective::CreateTrigger>(again).exists);
  // The table is the one named in this statement. The trigger tr that already exists is on t, so
  // nothing is copied from it.
  EXPECT_EQ(payload<BoundDirective::CreateTrigger>(again).table, "v");
}

// Messages about the kind of object use the catalog's spelling (T is reported as t, V as v), while
// the cross-database message keeps Aux as typed. Both forms are compared exactly, so a change in
// where a name is taken from shows up here.
TEST(BindSchemaChange, CreateTriggerRefusals) {
  struct Case {
    const char* sql;
    const char* error;
  };
  // A trigger without a timing word counts as BEFORE, hence the BEFORE message for INSERT ON V.
  // The table tt exists but lives in temp, so an unqualified lookup for a trigger in main does not
  // find it. A missing table is named with its qualifier only if the statement wrote one.
  const Case cases[] = {
      {"CREATE TRIGGER x INSTEAD OF INSERT ON T BEGIN SELECT 1; END", "cannot create INSTEAD OF trigger on table: t"},
      {"CREATE TRIGGER x INSERT ON V BEGIN SELECT 1; END", "cannot create BEFORE trigger on view: v"},
      {"CREATE TRIGGER x AFTER DELETE ON v BEGIN SELECT 1; END", "cannot create AFTER trigger on view: v"},
      {"CREATE TRIGGER x AFTER INSERT ON Aux.ta BEGIN SELECT 1; END",
       "trigger x cannot reference objects in database Aux"},
      {"CREATE TRIGGER main.x AFTER INSERT ON nosuch BEGIN SELECT 1; END", "no such table: nosuch"},
      {"CREATE TEMP TRIGGER x AFTER INSERT ON aux.nosuch BEGIN SELECT 1; END", "no such table: aux.nosuch"},
      {"CREATE TRIGGER x AFTER INSERT ON tt BEGIN SELECT 1; END", "no such table: tt"},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END", "trigger tr already exists"},
      {"CREATE TRIGGER sqlite_x AFTER INSERT ON t BEGIN SELECT 1; END",
       "object name reserved for internal use: sqlite_x"},
      {"CREATE TEMP TRIGGER temp.x AFTER INSERT ON t BEGIN SELECT 1; END",
       "temporary trigger may not have qualified name"},
      {"CREATE TRIGGER x AFTER INSERT ON t BEGIN INSERT INTO main.one VALUES (1); END",
       "qualified table names are not allowed on INSERT, UPDATE, and DELETE statements within triggers"},
      {"CREATE TRIGGER x AFTER INSERT ON vt BEGIN SELECT 1; END", "unsupported: a trigger on that object"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.sql), c.error) << c.sql;
  // A TEMP trigger may write qualified targets and find its table anywhere.
  EXPECT_EQ(error_of("CREATE TEMP TRIGGER x AFTER INSERT ON tt BEGIN DELETE FROM main.one; END"), "");
}

// ---- DROP -------------------------------------------------------------------

TEST(BindSchemaChange, DropTableHandsOverItsRoots) {
  const auto binding = bind_directive_text(schema(), "DROP TABLE IF EXISTS T");
  ASSERT_TRUE(binding.ok()) << binding.error;
  const auto& drop = payload<BoundDirective::Drop>(binding);
  // The expected roots are read from the same catalog instead of being written as numbers, so the
  // test holds whatever root numbers the catalog assigns.
  const TableInfo* t = schema().find_table("main", "t");
  ASSERT_NE(t, nullptr);
  std::vector<std::uint32_t> expected;
  for (const IndexInfo& index : t->indexes) expected.push_back(index.root);
  // Guards against an empty list on both sides comparing as equal. Column a adds no index, since
  // an INTEGER PRIMARY KEY is the rowid itself.
  EXPECT_EQ(expected.size(), 3u);  // t_c, t_bc and the UNIQUE index
  // The name keeps the statement's spelling, although the lookup matched it to t.
  EXPECT_EQ(drop.name, "T");
  EXPECT_EQ(drop.kind, DropKind::Table);
  EXPECT_TRUE(drop.found);
  EXPECT_TRUE(drop.if_exists);
  EXPECT_EQ(drop.root, t->root);
  // Comparing vectors also fixes the order: the roots have to come in the order of the table's
  // index list.
  EXPECT_EQ(drop.index_roots, expected);
  EXPECT_EQ(drop.database, 0u);
}

TEST(BindSchemaChange, DropFindsTheObjectsDatabase) {
  struct Case {
    const char* sql;
    DropKind kind;
    std::uint64_t database;
    bool found;
  };
  // An unqualified name is searched across the databases, so tt is found in temp and ta in aux. If
  // nothing is found under IF EXISTS, the directive names the qualifier's database, or main (0)
  // when there is none.
  const Case cases[] = {
      {"DROP TABLE tt", DropKind::Table, 1, true},          {"DROP TABLE ta", DropKind::Table, 2, true},
      {"DROP TABLE IF EXISTS nosuch", DropKind::Table, 0, false},
      {"DROP TABLE IF EXISTS aux.nosuch", DropKind::Table, 2, false},
      {"DROP VIEW v", DropKind::View, 0, true},             {"DROP INDEX t_c", DropKind::Index, 0, true},
      {"DROP INDEX IF EXISTS temp.t_c", DropKind::Index, 1, false},
      {"DROP TRIGGER tr", DropKind::Trigger, 0, true},      {"DROP TRIGGER IF EXISTS aux.tr", DropKind::Trigger, 2, false},
      {"DROP TABLE vt", DropKind::Table, 0, true},
  };
  for (const Case& c : cases) {
    const auto binding = bind_directive_text(schema(), c.sql);
    ASSERT_TRUE(binding.ok()) << c.sql << ": " << binding.error;
    const auto& drop = payload<BoundDirective::Drop>(binding);
    EXPECT_EQ(drop.kind, c.kind) << c.sql;
    EXPECT_EQ(drop.database, c.database) << c.sql;
    EXPECT_EQ(drop.found, c.found) << c.sql;
    // A drop that finds nothing still records one cookie. Its answer depends on the schema too,
    // since the object could be created between binding and running.
    EXPECT_EQ(binding.cookies.size(), 1u) << c.sql;
    // at(0) throws on an empty list where [0] would be undefined behaviour. That matters because
    // the EXPECT on the size does not stop the test.
    EXPECT_EQ(binding.cookies.at(0).first, c.database) << c.sql;
  }
  const auto index = bind_directive_text(schema(), "DROP INDEX t_c");
  EXPECT_EQ(payload<BoundDirective::Drop>(index).root, schema().find_index("main", "t_c")->index->root);
  // A view has no stored tree of its own, so its root is 0. Code that uses the root has to look at
  // the kind first.
  EXPECT_EQ(payload<BoundDirective::Drop>(bind_directive_text(schema(), "DROP VIEW v")).root, 0u);
}

// IF EXISTS excuses a missing object but not an unknown database, nor an object of the wrong kind
// or one that may not be dropped. These refusals have to be decided before a missing name is
// allowed to pass.
TEST(BindSchemaChange, DropRefusals) {
  struct Case {
    const char* sql;
    const char* error;
  };
  // DROP TABLE reports an unknown database as a missing table with its qualifier, while the other
  // kinds name the database. The aliases of the schema table are resolved before the message is
  // written, so temp.sqlite_schema is reported as sqlite_temp_master.
  const Case cases[] = {
      {"DROP TABLE IF EXISTS Nowhere.t", "no such table: Nowhere.t"},
      {"DROP VIEW IF EXISTS Nowhere.v", "unknown database Nowhere"},
      {"DROP TRIGGER IF EXISTS Nowhere.tr", "unknown database Nowhere"},
      {"DROP INDEX Nowhere.i", "unknown database Nowhere"},
      {"DROP TABLE IF EXISTS sqlite_sequence", "table sqlite_sequence may not be dropped"},
      {"DROP TABLE IF EXISTS V", "use DROP VIEW to delete view V"},
      {"DROP VIEW IF EXISTS T", "use DROP TABLE to delete table T"},
      {"DROP VIEW temp.sqlite_schema", "table sqlite_temp_master may not be dropped"},
      {"DROP TABLE IF EXISTS sqlite_temp_schema", "table sqlite_temp_master may not be dropped"},
      {"DROP INDEX IF EXISTS sqlite_autoindex_t_1",
       "index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped"},
      {"DROP TRIGGER Nosuch", "no such trigger: Nosuch"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.sql), c.error) << c.sql;
}

// ---- ALTER TABLE ------------------------------------------------------------

BoundAlterAction alter_action(std::string_view text) {
  const auto binding = bind_directive_text(schema(), text);
  // ASSERT cannot be used in a function that returns a value, because it leaves through a plain
  // return. EXPECT records the failure and the next line still runs.
  EXPECT_TRUE(binding.ok()) << text << ": " << binding.error;
  // Returned by value, because binding ends with this function. Callers keep the result in a local
  // before taking a pointer with get_if, or that pointer would outlive the action.
  return payload<BoundDirective::AlterTable>(binding).action;
}

TEST(BindSchemaChange, AlterCarriesTheTableAndAction) {
  const auto binding = bind_directive_text(schema(), "ALTER TABLE aux.TA RENAME COLUMN W TO \"z z\"");
  ASSERT_TRUE(binding.ok()) << binding.error;
  const auto& alter = payload<BoundDirective::AlterTable>(binding);
  EXPECT_EQ(alter.table, "ta");
  EXPECT_EQ(alter.database, 2u);
  // Existing names come back in the catalog's spelling, so TA gives ta and W gives w. The new name
  // is taken as written, without its quotes.
  EXPECT_EQ(alter.action, (BoundAlterAction{BoundAlterAction::RenameColumn{"w", "z z", true}}));
  EXPECT_EQ(binding.cookies, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{2, 7}}));

  EXPECT_EQ(alter_action("ALTER TABLE t RENAME TO Fresh"), (BoundAlterAction{BoundAlterAction::RenameTo{"Fresh"}}));
  // Positions count from zero in table order: c is the third column of t and gives 2, and b below
  // gives 1.
  EXPECT_EQ(alter_action("ALTER TABLE t DROP COLUMN C"), (BoundAlterAction{BoundAlterAction::DropColumn{"c", 2}}));
  EXPECT_EQ(alter_action("ALTER TABLE t ALTER COLUMN B DROP NOT NULL"),
            (BoundAlterAction{BoundAlterAction::DropNotNull{"b", 1}}));
  // Table t has no constraint of this name, and the statement still binds. Whether the constraint
  // exists is therefore not settled here, and the name keeps the case it was typed in.
  EXPECT_EQ(alter_action("ALTER TABLE t DROP CONSTRAINT Chk"),
            (BoundAlterAction{BoundAlterAction::DropConstraint{"Chk"}}));

  const std::string set = "ALTER TABLE t ALTER COLUMN c SET NOT NULL";
  const auto set_action = alter_action(set);
  const auto* set_not_null = std::get_if<BoundAlterAction::SetNotNull>(&set_action.value);
  ASSERT_NE(set_not_null, nullptr);
  EXPECT_EQ(set_not_null->name, "c");
  EXPECT_EQ(set_not_null->position, 2u);

  // Inside the CHECK a column may carry the name of the altered table, and rowid is accepted
  // although it is not a declared column.
  const std::string check = "ALTER TABLE t ADD CONSTRAINT pos CHECK (t.a > 0 AND rowid > 0)";
  const auto check_action = alter_action(check);
  const auto* add_check = std::get_if<BoundAlterAction::AddCheck>(&check_action.value);
  ASSERT_NE(add_check, nullptr);
  EXPECT_EQ(add_check->name, "pos");
  // The two offsets count from the start of the statement and enclose the expression without its
  // parentheses. The end is not included, so end minus start is the length.
  EXPECT_EQ(check.substr(add_check->check_start, add_check->check_end - add_check->check_start),
            "t.a > 0 AND rowid > 0");
}

// The flags describe the column and do not refuse it: every row of the table binds to an AddColumn
// action. Checking the false flags as well makes sure that one property does not set the flag of
// another.
TEST(BindSchemaChange, AddColumnVerdicts) {
  struct Case {
    const char* column;
    bool references_with_default, not_null_without_default, non_constant_default, stored_generated;
  };
  // A default counts as constant when it is a literal, with or without a sign or parentheses, so
  // (-1) and +'x' pass. (1 + 1) does not, although its value never changes. DEFAULT NULL is
  // treated as no default, so it leaves NOT NULL unsatisfied but raises no objection to
  // REFERENCES. A generated column computes its value and so needs no default for NOT NULL.
  const Case cases[] = {
      {"d", false, false, false, false},
      {"d NOT NULL", false, true, false, false},
      {"d NOT NULL DEFAULT NULL", false, true, false, false},
      {"d NOT NULL DEFAULT 0", false, false, false, false},
      {"d DEFAULT CURRENT_TIMESTAMP", false, false, true, false},
      {"d DEFAULT (-1)", false, false, false, false},
      {"d DEFAULT +'x'", false, false, false, false},
      {"d DEFAULT (1 + 1)", false, false, true, false},
      {"d DEFAULT (abs(1))", false, false, true, false},
      {"d REFERENCES one DEFAULT 1", true, false, false, false},
      {"d REFERENCES one DEFAULT NULL", false, false, false, false},
      {"d AS (1) STORED", false, false, false, true},
      {"d NOT NULL AS (a + 1)", false, false, false, false},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("ALTER TABLE t ADD COLUMN ") + c.column;
    const auto action = alter_action(text);
    const auto* add = std::get_if<BoundAlterAction::AddColumn>(&action.value);
    ASSERT_NE(add, nullptr) << text;
    EXPECT_EQ(add->references_with_default, c.references_with_default) << text;
    EXPECT_EQ(add->not_null_without_default, c.not_null_without_default) << text;
    EXPECT_EQ(add->non_constant_default, c.non_constant_default) << text;
    EXPECT_EQ(add->stored_generated, c.stored_generated) << text;
    // The span covers the column definition after ADD COLUMN, constraints included. Trimming
    // leaves it open whether blanks at either end belong to the span.
    EXPECT_EQ(trimmed(text.substr(add->start, add->end - add->start)), c.column) << text;
  }
}

// The view cases differ by action, because each action has its own wording for a view, so the kind
// of object cannot be refused by one shared message. Names already in the catalog and names typed
// in the statement are both quoted, which is why the cases mix upper and lower case.
TEST(BindSchemaChange, AlterRefusals) {
  struct Case {
    const char* sql;
    const char* error;
  };
  // The order of clauses matters: AS before DEFAULT complains about the default, and DEFAULT
  // before AS about the generated column. A new table name is checked against indexes as well as
  // tables, without regard to case, so T_C collides with t_c. The last two cases show that names
  // in a CHECK are resolved inside function arguments too, and that a wrong qualifier is reported
  // along with its column.
  const Case cases[] = {
      {"ALTER TABLE Nowhere.t RENAME TO x", "no such table: Nowhere.t"},
      {"ALTER TABLE Nosuch RENAME TO x", "no such table: Nosuch"},
      {"ALTER TABLE V RENAME TO w", "view v may not be altered"},
      {"ALTER TABLE v RENAME COLUMN a TO z", "cannot rename columns of view \"v\""},
      {"ALTER TABLE v ADD COLUMN c", "Cannot add a column to a view"},
      {"ALTER TABLE v DROP COLUMN a", "cannot drop column from view \"v\""},
      {"ALTER TABLE v ALTER COLUMN a SET NOT NULL", "cannot edit constraints of view \"v\""},
      {"ALTER TABLE v ADD CHECK (a > 0)", "cannot edit constraints of view \"v\""},
      {"ALTER TABLE vt RENAME TO w", "cannot alter vt: not a table"},
      {"ALTER TABLE sqlite_sequence RENAME TO s", "table sqlite_sequence may not be altered"},
      {"ALTER TABLE t RENAME TO T_C", "there is already another table or index with this name: T_C"},
      {"ALTER TABLE t RENAME TO One", "there is already another table or index with this name: One"},
      {"ALTER TABLE t RENAME TO sqlite_t", "object name reserved for internal use: sqlite_t"},
      {"ALTER TABLE t RENAME COLUMN Nosuch TO z", "no such column: \"Nosuch\""},
      {"ALTER TABLE t ADD COLUMN B", "duplicate column name: B"},
      {"ALTER TABLE t ADD COLUMN d INTEGER PRIMARY KEY", "Cannot add a PRIMARY KEY column"},
      {"ALTER TABLE t ADD COLUMN d UNIQUE", "Cannot add a UNIQUE column"},
      {"ALTER TABLE t ADD COLUMN d DEFAULT (a)", "default value of column [d] is not constant"},
      {"ALTER TABLE t ADD COLUMN d AS (1) DEFAULT 2", "cannot use DEFAULT on a generated column"},
      {"ALTER TABLE t ADD COLUMN d DEFAULT 2 AS (1)", "error in generated column \"d\""},
      {"ALTER TABLE t DROP COLUMN Nosuch", "no such column: \"Nosuch\""},
      {"ALTER TABLE t DROP COLUMN A", "cannot drop PRIMARY KEY column: \"A\""},
      {"ALTER TABLE t DROP COLUMN b", "cannot drop UNIQUE column: \"b\""},
      {"ALTER TABLE one DROP COLUMN x", "cannot drop column \"x\": no other columns exist"},
      {"ALTER TABLE t ALTER COLUMN Nosuch SET NOT NULL", "no such column: Nosuch"},
      {"ALTER TABLE t ALTER COLUMN Nosuch DROP NOT NULL", "no such column: Nosuch"},
      {"ALTER TABLE t ADD CHECK (U.a > 0)", "no such column: U.a"},
      {"ALTER TABLE t ADD CHECK (coalesce(a, Nosuch) > 0)", "no such column: Nosuch"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.sql), c.error) << c.sql;
}

// ---- CREATE TABLE ... AS SELECT and CREATE VIRTUAL TABLE --------------------

std::string create_sql_of(std::string_view text) {
  const auto binding = bind_directive_text(schema(), text);
  // Returning the message in place of the SQL makes a failed bind show its reason in the
  // comparison.
  if (!binding.ok()) return binding.error;
  return payload<BoundDirective::CreateTableAs>(binding).create_sql;
}

// The declared type is reduced to a short word for its affinity: INTEGER becomes INT, and NUMERIC
// and DECIMAL(5) both become NUM. A column without a type, or a plain expression, gets no type
// word, while a CAST passes its type on.
TEST(BindSchemaChange, CreateTableAsWritesTheTableText) {
  struct Case {
    const char* sql;
    const char* create;
  };
  // An expression without an alias is named by its own text, and a name is quoted when it is a
  // keyword, starts with a digit or holds other characters. A repeated name gets a suffix, so a, a
  // becomes a and "a:1". The last two cases pin the layout: two names of 16 letters stay on one
  // line, and one more letter in each puts every column on its own line.
  const Case cases[] = {
      {"CREATE TABLE u AS SELECT i, s, r, n, d FROM typed", "CREATE TABLE u(i INT,s TEXT,r REAL,n NUM,d NUM)"},
      {"CREATE TABLE u AS SELECT x FROM typed", "CREATE TABLE u(x)"},
      {"CREATE TABLE u AS SELECT 1, 'a', CAST(x AS TEXT) AS c, i + 1 FROM typed",
       "CREATE TABLE u(\"1\",\"'a'\",c TEXT,\"i + 1\")"},
      {"CREATE TABLE u AS SELECT a AS \"select\", b AS \"1x\", c AS \"q\"\"q\", a FROM t",
       "CREATE TABLE u(\"select\" INT,\"1x\" TEXT,\"q\"\"q\" REAL,a INT)"},
      {"CREATE TABLE \"my table\" AS SELECT a, a FROM t", "CREATE TABLE \"my table\"(a INT,\"a:1\" INT)"},
      {"CREATE TABLE u AS SELECT a AS abcdefghijklmnop, b AS rstuvwxyzabcdefg FROM t",
       "CREATE TABLE u(abcdefghijklmnop INT,rstuvwxyzabcdefg TEXT)"},
      {"CREATE TABLE u AS SELECT a AS abcdefghijklmnopq, b AS rstuvwxyzabcdefgh FROM t",
       "CREATE TABLE u(\n  abcdefghijklmnopq INT,\n  rstuvwxyzabcdefgh TEXT\n)"},
  };
  for (const Case& c : cases) EXPECT_EQ(create_sql_of(c.sql), c.create) << c.sql;
}

TEST(BindSchemaChange, CreateTableAsCarriesTheQuery) {
  // The trailing blanks are deliberate input: the query text may run to the end of the statement,
  // so the comparison below trims it first.
  const std::string text = "CREATE TEMP TABLE IF NOT EXISTS tt AS SELECT a FROM t  ";
  const auto binding = bind_directive_text(schema(), text);
  ASSERT_TRUE(binding.ok()) << binding.error;
  const auto& create = payload<BoundDirective::CreateTableAs>(binding);
  EXPECT_EQ(create.name, "tt");
  EXPECT_EQ(trimmed(create.select_sql), "SELECT a FROM t");
  EXPECT_EQ(create.database, 1u);
  EXPECT_TRUE(create.if_not_exists);
  // The temp table tt is already there, yet the directive still carries the query text. Whoever
  // runs it has to look at exists before creating anything.
  EXPECT_TRUE(create.exists);
  // The query is bound even when the table is there.
  EXPECT_EQ(error_of("CREATE TABLE IF NOT EXISTS t AS SELECT nosuch"), "no such column: nosuch");
  EXPECT_EQ(error_of("CREATE TABLE t AS SELECT 1"), "table t already exists");
  // Tables and indexes share one set of names, so an index blocks a new table just as a table
  // does, with a message of its own.
  EXPECT_EQ(error_of("CREATE TABLE t_bc AS SELECT 1"), "there is already an index named t_bc");
  EXPECT_EQ(error_of("CREATE TABLE Sqlite_u AS SELECT 1"), "object name reserved for internal use: Sqlite_u");
}

TEST(BindSchemaChange, CreateVirtualTablePassesTheModuleOn) {
  const std::string text = "CREATE VIRTUAL TABLE aux.Docs USING Fts5(title, body, tokenize = 'porter')";
  const auto binding = bind_directive_text(schema(), text);
  ASSERT_TRUE(binding.ok()) << binding.error;
  const auto& create = payload<BoundDirective::CreateVirtualTable>(binding);
  EXPECT_EQ(create.name, "Docs");
  EXPECT_EQ(create.module, "Fts5");
  // Arguments are split at the commas, lose the blanks around them and are otherwise kept as
  // written, so the quotes and the spaces around = survive. The module name also keeps its case.
  EXPECT_EQ(create.arguments, (std::vector<std::string>{"title", "body", "tokenize = 'porter'"}));
  EXPECT_EQ(create.database, 2u);
  EXPECT_EQ(create.name_offset, text.find("Docs"));
  // Unlike the view, drop and alter directives above, this one records no cookie, so code that
  // handles directives cannot count on an entry being there.
  EXPECT_TRUE(binding.cookies.empty());

  // The table vt was created with fts5, yet another module name binds here, since IF NOT EXISTS
  // needs just the table name to be taken.
  EXPECT_TRUE(payload<BoundDirective::CreateVirtualTable>(
                  bind_directive_text(schema(), "CREATE VIRTUAL TABLE IF NOT EXISTS vt USING nosuchmodule"))
                  .exists);
  EXPECT_EQ(error_of("CREATE VIRTUAL TABLE sqlite_x USING m"), "object name reserved for internal use: sqlite_x");
  EXPECT_EQ(error_of("CREATE VIRTUAL TABLE t_c USING m"), "there is already an index named t_c");
  EXPECT_EQ(error_of("CREATE VIRTUAL TABLE one USING m"), "table one already exists");
}

// The other tests see a failure as text and a span. This one drives the Binder directly, because
// it needs the error object itself in order to convert it.
TEST(BindSchemaChange, FailuresAreErrorsOfCodeOne) {
  auto parsed = parser::parse_next_statement("DROP TABLE nosuch", 0, Limits());
  ASSERT_TRUE(parsed);
  Binder binder(schema(), parsed->ast, default_authorizer());
  auto bound = binder.bind_statement(parsed->statement);
  ASSERT_FALSE(bound);
  // A missing table is reported without a position, so the span is the default one. It has to be
  // read before the next line, which moves the error away.
  EXPECT_EQ(bound.error().span(), Span{});
  const DbError error = std::move(bound.error()).to_db_error();
  // The code is checked after the conversion, so the test covers the value that a DbError carries
  // and not just the binder's own error.
  EXPECT_EQ(error.extended_code, code::kError);
}

}  // namespace
}  // namespace qv::sql
