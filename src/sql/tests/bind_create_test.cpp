// CREATE TABLE with a column list and CREATE INDEX: every check in its order,
// and the bound directives they give.
#include <gtest/gtest.h>

#include "catalog/testing/schema_fixture.h"
#include "sql/testing/static_catalog.h"
#include "sql/tests/bind_ddl_support.h"

namespace qv::sql {
namespace {

using testing::bind_ddl;

// Built on the first call and shared by the tests below, so a change here can alter many expected
// values. Table t supplies an INTEGER PRIMARY KEY, a column with its own collation and one with
// neither; i and v are there for name clashes with other kinds of object. tt is the only object in
// temp, database 1, while the others are in main, database 0.
const CatalogView& schema() {
  static const auto catalog = qv::testing::catalog_from_sql({
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT COLLATE nocase, c)",
      "CREATE TABLE u(x, y)",
      "CREATE INDEX i ON t(b)",
      "CREATE VIEW v AS SELECT a FROM t",
      "CREATE TEMP TABLE tt(p)",
  });
  return catalog;
}

// The message is the bare text from the binder, without the "error: " prefix that the query tests
// use.
struct Case {
  const char* sql;
  const char* error;  // "" when the statement binds
};

// Both the message and ok() are compared, so a statement that fails with an empty message, or
// succeeds while carrying one, is caught as well.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const auto bound = bind_ddl(schema(), c.sql);
    EXPECT_EQ(bound.error, c.error) << c.sql;
    EXPECT_EQ(bound.ok(), std::string_view(c.error).empty()) << c.sql;
  }
}

// Many cases differ from a neighbour in one detail. INTEGER in either case allows AUTOINCREMENT,
// while INT, a missing type or DESC does not. The order of clauses matters too: DEFAULT 1 AS (2)
// and AS (2) DEFAULT 1 give different errors. The generated-column cases carry an extra plain
// column x, since a table with generated columns alone fails earlier with "must have at least one
// non-generated column".
TEST(BindCreateTable, ChecksTheColumnListInOrder) {
  expect_cases({
      {"CREATE TABLE n(a INTEGER PRIMARY KEY AUTOINCREMENT)", ""},
      {"CREATE TABLE n(a integer PRIMARY KEY AUTOINCREMENT)", ""},
      {"CREATE TABLE n(a INT PRIMARY KEY AUTOINCREMENT)", "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE n(a PRIMARY KEY AUTOINCREMENT)", "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE n(a INTEGER PRIMARY KEY DESC AUTOINCREMENT)",
       "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE n(a INTEGER PRIMARY KEY AUTOINCREMENT) WITHOUT ROWID",
       "AUTOINCREMENT not allowed on WITHOUT ROWID tables"},
      {"CREATE TABLE n(a INTEGER, b, PRIMARY KEY(a, b AUTOINCREMENT))",
       "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE n(a INTEGER, PRIMARY KEY(a AUTOINCREMENT))", ""},
      {"CREATE TABLE n(a INTEGER, PRIMARY KEY(a COLLATE nocase AUTOINCREMENT))", ""},
      {"CREATE TABLE n(a INT, PRIMARY KEY(a AUTOINCREMENT))", "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE n(a INTEGER, PRIMARY KEY(a AUTOINCREMENT)) WITHOUT ROWID",
       "AUTOINCREMENT not allowed on WITHOUT ROWID tables"},
      {"CREATE TABLE n(a, UNIQUE(a NULLS LAST))", "unsupported use of NULLS LAST"},
      {"CREATE TABLE n(a, PRIMARY KEY(a NULLS FIRST))", "unsupported use of NULLS FIRST"},
      {"CREATE TABLE n(a, A)", "duplicate column name: A"},
      {"CREATE TABLE n(a PRIMARY KEY, b, PRIMARY KEY(b))", "table \"n\" has more than one primary key"},
      {"CREATE TABLE n(a PRIMARY KEY, b PRIMARY KEY)", "table \"n\" has more than one primary key"},
      {"CREATE TABLE n(a, UNIQUE(a+1))", "expressions prohibited in PRIMARY KEY and UNIQUE constraints"},
      {"CREATE TABLE n(a, UNIQUE(n.a))", "expressions prohibited in PRIMARY KEY and UNIQUE constraints"},
      {"CREATE TABLE n(a, UNIQUE(a COLLATE nocase))", ""},
      {"CREATE TABLE n(a, UNIQUE(Zz))", "no such column: Zz"},
      {"CREATE TABLE n(a, FOREIGN KEY(Zz) REFERENCES t)", "unknown column \"Zz\" in foreign key definition"},
      {"CREATE TABLE n(a, FOREIGN KEY(A) REFERENCES t)", ""},
      {"CREATE TABLE n(a DEFAULT (b))", "default value of column [a] is not constant"},
      {"CREATE TABLE n(a DEFAULT 1, b DEFAULT (-1), c DEFAULT CURRENT_TIME)", ""},
      {"CREATE TABLE n(a COLLATE nosuch)", "no such collation sequence: nosuch"},
      {"CREATE TABLE n(a, UNIQUE(a COLLATE nosuch))", "no such collation sequence: nosuch"},
      {"CREATE TABLE n(a CHECK (a > (SELECT 1)))", "subqueries prohibited in CHECK constraints"},
      {"CREATE TABLE n(a, CHECK (a IN (SELECT 1)))", "subqueries prohibited in CHECK constraints"},
      {"CREATE TABLE n(a, b AS (random()))", "non-deterministic functions prohibited in generated columns"},
      {"CREATE TABLE n(a, b AS (n.a))", "the \".\" operator prohibited in generated columns"},
      {"CREATE TABLE n(a CHECK (zz > 0))", "no such column: zz"},
      {"CREATE TABLE n(a CHECK (rowid > 0))", ""},
      {"CREATE TABLE n(a CHECK (a > ?))", "parameters prohibited in CHECK constraints"},
      {"CREATE TABLE n(a) WITHOUT ROWID", "PRIMARY KEY missing on table n"},
      {"CREATE TABLE n(a PRIMARY KEY) WITHOUT ROWID", ""},
      {"CREATE TABLE n(a VARCHAR(10)) STRICT", "unknown datatype for n.a: \"VARCHAR(10)\""},
      {"CREATE TABLE n(a) STRICT", "missing datatype for n.a"},
      {"CREATE TABLE n(a, b INT) STRICT", "missing datatype for n.a"},
      {"CREATE TABLE n(a integer, b Text, c blob, d REAL, e any, f INT) STRICT", ""},
      {"CREATE TABLE n(a AS (1))", "must have at least one non-generated column"},
      {"CREATE TABLE n(x, a DEFAULT 1 AS (2))", "error in generated column \"a\""},
      {"CREATE TABLE n(x, a AS (2) DEFAULT 1)", "cannot use DEFAULT on a generated column"},
      {"CREATE TABLE n(x, a AS (2) PRIMARY KEY)", "generated columns cannot be part of the PRIMARY KEY"},
      {"CREATE TABLE n(x, a AS (x), PRIMARY KEY(a))", "generated columns cannot be part of the PRIMARY KEY"},
      {"CREATE TABLE n(x, a AS (x) STORED, b AS (a + x) VIRTUAL)", ""},
  });
}

// Names are compared without regard to case, but the message repeats the statement's spelling, as
// in "table T already exists". The reserved prefix includes the underscore, so sqlite and sqlitex
// are allowed. tt exists only in temp: an unqualified CREATE TABLE tt goes to main and binds,
// while the TEMP and temp.tt forms collide.
TEST(BindCreateTable, ChecksTheNameAgainstTheCatalog) {
  expect_cases({
      {"CREATE TABLE t(z)", "table t already exists"},
      {"CREATE TABLE T(z)", "table T already exists"},
      {"CREATE TABLE v(z)", "view v already exists"},
      {"CREATE TABLE i(z)", "there is already an index named i"},
      {"CREATE TABLE main.t(z)", "table t already exists"},
      {"CREATE TABLE SQLITE_x(a)", "object name reserved for internal use: SQLITE_x"},
      {"CREATE TABLE sqlitex(a)", ""},
      {"CREATE TABLE sqlite(a)", ""},
      {"CREATE TABLE Aux.n(a)", "unknown database Aux"},
      {"CREATE TEMP TABLE main.n(a)", "temporary table name must be unqualified"},
      {"CREATE TEMP TABLE tt(a)", "table tt already exists"},
      {"CREATE TABLE tt(a)", ""},
      {"CREATE TABLE temp.tt(a)", "table tt already exists"},
  });
}

// Spans are byte offsets with an exclusive end. "CREATE TABLE " takes 13 bytes and nosuch another
// 6, hence 13 to 19, with the dot left out.
TEST(BindCreateTable, UnknownDatabasePointsAtTheQualifier) {
  const auto bound = bind_ddl(schema(), "CREATE TABLE nosuch.n(a)");
  EXPECT_EQ(bound.error, "unknown database nosuch");
  EXPECT_EQ(bound.span.start, 13u);
  EXPECT_EQ(bound.span.end, 19u);
  // The already-exists message points at the name.
  EXPECT_EQ(bind_ddl(schema(), "CREATE TABLE t(z)").span.start, 13u);
}

// The first statement names a table that exists and has IF NOT EXISTS, so it binds without an
// error and both flags are true. The second has neither property, and both are false.
TEST(BindCreateTable, BoundFields) {
  auto bound = bind_ddl(schema(), "CREATE TABLE IF NOT EXISTS t(z)");
  ASSERT_TRUE(bound.ok()) << bound.error;
  // The 27 is the offset of the name: "CREATE TABLE IF NOT EXISTS " is 27 bytes long.
  BoundDirective::CreateTable want{"t", std::nullopt, 0, 27, true, true};
  EXPECT_EQ(*bound.directive->as<BoundDirective::CreateTable>(), want);

  // A TEMP table may be qualified if the qualifier is temp itself, in any case. The bound name
  // loses its quotes but keeps its capital, and the offset 23 points at the opening quote, not at
  // the N.
  bound = bind_ddl(schema(), "CREATE TEMP TABLE TEMP.\"New\"(z)");
  ASSERT_TRUE(bound.ok()) << bound.error;
  want = {"New", std::nullopt, 1, 23, false, false};
  EXPECT_EQ(*bound.directive->as<BoundDirective::CreateTable>(), want);
  // The list holds just the database the table goes into, temp, with the schema cookie the catalog
  // had when the statement was bound.
  EXPECT_EQ(bound.cookies, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{1, schema().schema_cookie(1)}}));

  // A loop among generated columns passes binding; running the table fails.
  bound = bind_ddl(schema(), "CREATE TABLE n(x, a AS (b), b AS (a))");
  ASSERT_TRUE(bound.ok()) << bound.error;
  EXPECT_EQ(bound.directive->as<BoundDirective::CreateTable>()->deferred_error,
            std::optional<std::string>("generated column loop on \"b\""));
  // Here a refers to b from inside a row value, so the search for loops has to look into row
  // values as well. Only the presence of the error is checked, not its wording.
  bound = bind_ddl(schema(), "CREATE TABLE n(x, a AS ((b, 1) = (1, 1)), b AS (a))");
  ASSERT_TRUE(bound.ok()) << bound.error;
  EXPECT_TRUE(bound.directive->as<BoundDirective::CreateTable>()->deferred_error.has_value());
}

// A plain search for the name would stop at the qualifier, at offset 13. The offset must be that
// of the second main, 28, past the dot and the comment. Comparing the rest of the text from there
// makes a wrong offset easy to read in a failure.
TEST(BindCreateTable, NameOffsetSkipsAQualifierSpelledLikeTheName) {
  const std::string text = "CREATE TABLE main . /* c */ main(x)";
  const auto bound = bind_ddl(schema(), text);
  ASSERT_TRUE(bound.ok()) << bound.error;
  EXPECT_EQ(text.substr(bound.directive->as<BoundDirective::CreateTable>()->name_offset), "main(x)");
}

// An unqualified index goes where its table is: n ON tt(p) binds although tt is in temp, while
// main.n ON tt(p) looks only in main and finds nothing. Index names share a namespace with tables,
// so U collides with table u. An existing index is an error without IF NOT EXISTS and binds with
// it. Unlike in a CHECK constraint, rowid is not accepted as a key column.
TEST(BindCreateIndex, ChecksInOrder) {
  expect_cases({
      {"CREATE INDEX n ON t(a NULLS FIRST)", "unsupported use of NULLS FIRST"},
      {"CREATE INDEX n ON t USING rtree (a)",
       "unsupported: an index USING a module other than quorvandel_hnsw or ivfflat"},
      {"CREATE INDEX n ON t USING QUORVANDEL_HNSW (a)", ""},
      {"CREATE INDEX n ON t(a) WITH (m = 16)", "unsupported: WITH ( ... ) on an index that is not USING a module"},
      {"CREATE INDEX n ON t USING ivfflat (a) WITH (ef = 10)", "no such index setting: ef"},
      {"CREATE INDEX n ON t USING ivfflat (a) WITH (lists 10)", "index setting lists 10 is not name = value"},
      {"CREATE INDEX n ON nosuch(a)", "no such table: main.nosuch"},
      {"CREATE INDEX main.n ON tt(p)", "no such table: main.tt"},
      {"CREATE INDEX temp.n ON t(a)", "cannot create a TEMP index on non-TEMP table \"t\""},
      {"CREATE INDEX nosuch.n ON t(a)", "unknown database nosuch"},
      {"CREATE INDEX n ON v(a)", "views may not be indexed"},
      {"CREATE INDEX sqlite_n ON t(a)", "object name reserved for internal use: sqlite_n"},
      {"CREATE INDEX U ON t(a)", "there is already a table named U"},
      {"CREATE INDEX I ON t(a)", "index I already exists"},
      {"CREATE INDEX IF NOT EXISTS i ON t(a)", ""},
      {"CREATE INDEX n ON t(a COLLATE nosuch)", "no such collation sequence: nosuch"},
      {"CREATE INDEX n ON t(a + (SELECT 1))", "subqueries prohibited in index expressions"},
      {"CREATE INDEX n ON t(random())", "non-deterministic functions prohibited in index expressions"},
      {"CREATE INDEX n ON t(a) WHERE a > ?", "parameters prohibited in partial index WHERE clauses"},
      {"CREATE INDEX n ON t(zz)", "no such column: zz"},
      {"CREATE INDEX n ON t(a) WHERE zz > 0", "no such column: zz"},
      {"CREATE INDEX n ON t(rowid)", "no such column: rowid"},
      {"CREATE INDEX n ON tt(p)", ""},
  });
}

TEST(BindCreateIndex, SystemTablesMayNotBeIndexed) {
  // CREATE TABLE refuses names that begin with sqlite_, so this catalog is put together directly.
  // The indexed column exists, which leaves the table's name as the reason for the error.
  const auto catalog = StaticCatalog::empty().with_database("temp").with_table(
      testing::table("sqlite_sequence", {testing::column("name"), testing::column("seq")}));
  EXPECT_EQ(bind_ddl(catalog, "CREATE INDEX i ON sqlite_sequence(name)").error,
            "table sqlite_sequence may not be indexed");
}

TEST(BindCreateIndex, KeyColumnsAndSettings) {
  auto bound = bind_ddl(schema(), "CREATE UNIQUE INDEX n ON t(a COLLATE NoCase, b+1 DESC, b, c DESC) WHERE c > 0");
  ASSERT_TRUE(bound.ok()) << bound.error;
  // This reference points into bound, which is assigned again further down; it must not be read
  // after that.
  const auto& index = *bound.directive->as<BoundDirective::CreateIndex>();
  // Each key gives a collation, the text of an expression, a column number and a descending flag,
  // and either the text or the number is set, not both. An explicit collation is put in lower case
  // (NoCase becomes nocase), b takes nocase from its declaration, the expression b+1 gets binary,
  // and c, declared without a collation, has an empty one.
  EXPECT_EQ(index.columns, (std::vector<IndexKeyColumn>{{"nocase", std::nullopt, 0, false},
                                                          {"binary", "b+1", std::nullopt, true},
                                                          {"nocase", std::nullopt, 1, false},
                                                          {"", std::nullopt, 2, true}}));
  EXPECT_EQ(index.name, "n");
  EXPECT_EQ(index.table, "t");
  EXPECT_EQ(index.name_offset, 20u);
  // The root is looked up in the catalog instead of being written as a number, so adding objects
  // to schema() does not break the test.
  EXPECT_EQ(index.table_root, schema().find_table("main", "t")->root);
  EXPECT_TRUE(index.unique);
  EXPECT_FALSE(index.module.has_value());
  EXPECT_TRUE(index.settings.empty());
  EXPECT_EQ(index.database, 0u);

  bound = bind_ddl(schema(),
                   "CREATE INDEX IF NOT EXISTS i ON tt USING Quorvandel_Hnsw (p) "
                   "WITH (M = 16, Distance = 'cosine', ef_search = \"8\", mode = '', m = 4)");
  ASSERT_TRUE(bound.ok()) << bound.error;
  const auto& vector = *bound.directive->as<BoundDirective::CreateIndex>();
  // Setting names are put in lower case, and Distance becomes metric. Values lose their quotes,
  // and an empty value stays as an entry. The repeated setting is neither merged nor refused: M =
  // 16 and m = 4 both remain, in the order written, so code that reads the list has to cope with
  // duplicates.
  EXPECT_EQ(vector.settings, (std::vector<IndexSetting>{
                                 {"m", "16"}, {"metric", "cosine"}, {"ef_search", "8"}, {"mode", ""}, {"m", "4"}}));
  EXPECT_EQ(vector.module, std::optional<std::string>("quorvandel_hnsw"));
  EXPECT_EQ(vector.database, 1u);  // the table's database
  EXPECT_FALSE(vector.exists);     // i is in main, the index goes to temp
  EXPECT_EQ(bound.cookies.size(), 1u);

  // The same index name as before, now on a table in main, where i already is. So exists turns
  // true, though i is an index on another column of t.
  bound = bind_ddl(schema(), "CREATE INDEX IF NOT EXISTS i ON t(a)");
  ASSERT_TRUE(bound.ok()) << bound.error;
  EXPECT_TRUE(bound.directive->as<BoundDirective::CreateIndex>()->exists);
}

}  // namespace
}  // namespace qv::sql
