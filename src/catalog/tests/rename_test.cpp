/*
 * Runs the ALTER TABLE RENAME rewriting from catalog/rename.h over stored schema text and compares
 * the result as whole strings, so text outside the renamed names must come back unchanged. Table
 * renames are tried with both optional kinds of rewriting on and then off. Column renames work on
 * tokens for tables and indexes, but views and triggers need each reference resolved against the
 * sources in scope. The last test covers the parse check on rewritten text and the search for
 * table names in a statement.
 */
#include "catalog/rename.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace qv {
namespace {

// Folds success and failure into one string, so a case that unexpectedly fails shows its code and
// detail in the comparison instead of reading an empty result.
std::string text_or_error(const Result<std::string>& r) {
  return r ? *r : "error: " + std::to_string(r.error().extended_code) + " " + std::string(r.error().detail());
}

TEST(RenameTable, RewritesEveryPlaceATableNameStands) {
  // The last two arguments of rewrite_table switch foreign-key targets and bodies, in that order.
  // The object's own table, as in CREATE TABLE t or the ON t of an index or trigger, is rewritten
  // either way.
  struct Case {
    const char* sql;
    const char* renamed;  // t -> "n", foreign-key targets and bodies rewritten
    const char* legacy;   // neither foreign-key targets nor bodies
  };
  // Only names standing for the table may change. In CREATE INDEX t ON t(t) the index name and the
  // column stay, and an alias such as "u AS t" hides the table, so t.a stays too. In UPDATE OR
  // ROLLBACK t the conflict word must be passed over to reach the table name.
  const Case cases[] = {
      {"CREATE TABLE t (a)", "CREATE TABLE \"n\" (a)", "CREATE TABLE \"n\" (a)"},
      {"CREATE TABLE IF NOT EXISTS main.T(t INT)", "CREATE TABLE IF NOT EXISTS main.\"n\"(t INT)",
       "CREATE TABLE IF NOT EXISTS main.\"n\"(t INT)"},
      {"CREATE TABLE c(x REFERENCES t(a), CHECK(t.x > 0))", "CREATE TABLE c(x REFERENCES \"n\"(a), CHECK(\"n\".x > 0))",
       "CREATE TABLE c(x REFERENCES t(a), CHECK(t.x > 0))"},
      {"CREATE INDEX t ON t(t)", "CREATE INDEX t ON \"n\"(t)", "CREATE INDEX t ON \"n\"(t)"},
      {"CREATE VIEW v AS SELECT * FROM x JOIN t ON x.a = t.a, (t), [T]", "CREATE VIEW v AS SELECT * FROM x JOIN \"n\" ON x.a = \"n\".a, (\"n\"), \"n\"",
       "CREATE VIEW v AS SELECT * FROM x JOIN t ON x.a = t.a, (t), [T]"},
      {"CREATE VIEW v AS SELECT t.a FROM u AS t", "CREATE VIEW v AS SELECT t.a FROM u AS t",
       "CREATE VIEW v AS SELECT t.a FROM u AS t"},
      {"CREATE VIEW v AS SELECT t.a FROM u t", "CREATE VIEW v AS SELECT t.a FROM u t", "CREATE VIEW v AS SELECT t.a FROM u t"},
      {"CREATE VIEW v AS SELECT main.t.a FROM main.t", "CREATE VIEW v AS SELECT main.\"n\".a FROM main.\"n\"",
       "CREATE VIEW v AS SELECT main.t.a FROM main.t"},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE OR ROLLBACK t SET a = 1; INSERT INTO t VALUES (1) ON "
       "CONFLICT DO UPDATE SET a = excluded.a; DELETE FROM x JOIN u ON u.a = 1; END",
       "CREATE TRIGGER tr AFTER INSERT ON \"n\" BEGIN UPDATE OR ROLLBACK \"n\" SET a = 1; INSERT INTO \"n\" VALUES (1) "
       "ON CONFLICT DO UPDATE SET a = excluded.a; DELETE FROM x JOIN u ON u.a = 1; END",
       "CREATE TRIGGER tr AFTER INSERT ON \"n\" BEGIN UPDATE OR ROLLBACK t SET a = 1; INSERT INTO t VALUES (1) ON "
       "CONFLICT DO UPDATE SET a = excluded.a; DELETE FROM x JOIN u ON u.a = 1; END"},
      {"CREATE TRIGGER tr BEFORE DELETE ON u BEGIN UPDATE OR REPLACE t SET a = 1; END",
       "CREATE TRIGGER tr BEFORE DELETE ON u BEGIN UPDATE OR REPLACE \"n\" SET a = 1; END",
       "CREATE TRIGGER tr BEFORE DELETE ON u BEGIN UPDATE OR REPLACE t SET a = 1; END"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(text_or_error(rename::rewrite_table(c.sql, "t", "n", true, true)), c.renamed);
    // Passing "T" here shows that the old name is matched without regard to case, just as the
    // first call matches main.T and [T].
    EXPECT_EQ(text_or_error(rename::rewrite_table(c.sql, "T", "n", false, false)), c.legacy);
  }
  // The new name is written as a quoted identifier with inner quotes doubled, so a"b becomes
  // "a""b". With only the foreign-key switch on, the REFERENCES target still changes.
  EXPECT_EQ(text_or_error(rename::rewrite_table("CREATE TABLE c(x REFERENCES t)", "t", "a\"b", true, false)),
            "CREATE TABLE c(x REFERENCES \"a\"\"b\")");
  // Text that cannot be split into tokens is refused rather than partly rewritten. The offset
  // counts from zero and points at the opening quote: 25 characters precede it.
  EXPECT_EQ(text_or_error(rename::rewrite_table("CREATE TABLE t(a DEFAULT 'x)", "t", "n", true, true)),
            "error: 11 schema SQL does not lex: LexError { offset: 25, kind: UnterminatedQuote }");
}

// Renames column a of t to b2, with the column lists used for resolution. Table u also has an a,
// which makes bare references ambiguous, and w has none, which lets them pass to an outer query. A
// table absent from these lists counts as having unknown columns.
rename::ColumnRename rename_a_of_t(bool always_quote = false) {
  return rename::ColumnRename{"t", "a", "b2", {{"t", {"a", "x"}}, {"u", {"a", "y"}}, {"w", {"z"}}}, always_quote};
}

TEST(RenameColumn, TablesAndIndexesByTokens) {
  using rename::EntryKind;
  struct Case {
    EntryKind kind;
    const char* table;
    // True when the statement is the CREATE TABLE of the table whose column is renamed, so its own
    // definitions change. Index entries go by the table name instead: the index on t is rewritten
    // with this false.
    bool altered;
    const char* sql;
    const char* renamed;
  };
  // The same word can stand for other things: the constraint name, the collation and the type in
  // "x a" all stay. In table c only the column list after REFERENCES t changes, not c's own a. A
  // quoted or bracketed name is replaced by a quoted one, while a bare name stays bare.
  const Case cases[] = {
      {EntryKind::Table, "t", true,
       "CREATE TABLE t(a INT CONSTRAINT a CHECK(a > 0) COLLATE a, x a, UNIQUE(a), FOREIGN KEY(\"A\") REFERENCES t(a), "
       "CHECK(t.a <> u.a))",
       "CREATE TABLE t(b2 INT CONSTRAINT a CHECK(b2 > 0) COLLATE a, x a, UNIQUE(b2), FOREIGN KEY(\"b2\") REFERENCES "
       "t(b2), CHECK(t.b2 <> u.a))"},
      {EntryKind::Table, "c", false, "CREATE TABLE c(a REFERENCES t(a), b REFERENCES u(a), CHECK(a))",
       "CREATE TABLE c(a REFERENCES t(b2), b REFERENCES u(a), CHECK(a))"},
      {EntryKind::Table, "c", false, "CREATE TABLE c(a, FOREIGN KEY(a) REFERENCES main.t([a]))",
       "CREATE TABLE c(a, FOREIGN KEY(a) REFERENCES main.t(\"b2\"))"},
      {EntryKind::Index, "t", false, "CREATE INDEX a ON t(a COLLATE nocase, x) WHERE a > 0",
       "CREATE INDEX a ON t(b2 COLLATE nocase, x) WHERE b2 > 0"},
      {EntryKind::Index, "u", false, "CREATE INDEX i ON u(a)", "CREATE INDEX i ON u(a)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(text_or_error(rename::rewrite_column(c.sql, c.kind, c.table, c.altered, rename_a_of_t())), c.renamed);
  }
  // With always_quote set, even a name that was written bare comes back quoted.
  EXPECT_EQ(text_or_error(rename::rewrite_column("CREATE INDEX i ON t(a)", rename::EntryKind::Index, "t", false,
                                                 rename_a_of_t(true))),
            "CREATE INDEX i ON t(\"b2\")");
}

TEST(RenameColumn, ViewsAndTriggersByResolution) {
  using rename::EntryKind;
  struct Case {
    EntryKind kind;
    const char* sql;
    const char* renamed;
  };
  // An alias replaces the table name, so with "t AS x" only x.a and the bare a resolve. A name
  // that the inner source w does not list is looked for in the enclosing query, and a WITH table
  // called t hides the real one. ORDER BY after a UNION follows the column names of the first
  // SELECT. In a trigger, new and old belong to the trigger's table even inside a statement on
  // another one, so "DELETE FROM u WHERE a = new.a" changes only new.a.
  const Case cases[] = {
      {EntryKind::View, "CREATE VIEW v AS SELECT a, t.a, x.a FROM t AS x", "CREATE VIEW v AS SELECT b2, t.a, x.b2 FROM t AS x"},
      // Two sources list the column: the bare reference stays, qualified ones resolve.
      {EntryKind::View, "CREATE VIEW v AS SELECT a, t.a, u.a FROM t, u", "CREATE VIEW v AS SELECT a, t.b2, u.a FROM t, u"},
      // A source without a column list makes a bare reference uncertain unless
      // another source of the scope lists the column.
      {EntryKind::View, "CREATE VIEW v AS SELECT a FROM w, unknown", "CREATE VIEW v AS SELECT a FROM w, unknown"},
      {EntryKind::View, "CREATE VIEW v AS SELECT a FROM t, unknown", "CREATE VIEW v AS SELECT b2 FROM t, unknown"},
      {EntryKind::View, "CREATE VIEW v AS SELECT (SELECT a FROM w) FROM t", "CREATE VIEW v AS SELECT (SELECT b2 FROM w) FROM t"},
      {EntryKind::View, "CREATE VIEW v(a) AS SELECT a AS a FROM w WHERE z IN (SELECT a FROM t)",
       "CREATE VIEW v(a) AS SELECT a AS a FROM w WHERE z IN (SELECT b2 FROM t)"},
      {EntryKind::View, "CREATE VIEW v AS WITH t AS (SELECT 1 AS a) SELECT a FROM t",
       "CREATE VIEW v AS WITH t AS (SELECT 1 AS a) SELECT a FROM t"},
      {EntryKind::View, "CREATE VIEW v AS SELECT a FROM t UNION SELECT y FROM u ORDER BY a",
       "CREATE VIEW v AS SELECT b2 FROM t UNION SELECT y FROM u ORDER BY b2"},
      {EntryKind::Trigger,
       "CREATE TRIGGER r AFTER UPDATE OF a, x ON t WHEN new.a > old.a BEGIN "
       "INSERT INTO t(a, x) VALUES (new.a, 1) ON CONFLICT(a) DO UPDATE SET a = excluded.a; "
       "UPDATE t SET (x, a) = (1, 2), a = a + 1 WHERE a > 0; DELETE FROM u WHERE a = new.a; END",
       "CREATE TRIGGER r AFTER UPDATE OF b2, x ON t WHEN new.b2 > old.b2 BEGIN "
       "INSERT INTO t(b2, x) VALUES (new.b2, 1) ON CONFLICT(b2) DO UPDATE SET b2 = excluded.b2; "
       "UPDATE t SET (x, b2) = (1, 2), b2 = b2 + 1 WHERE b2 > 0; DELETE FROM u WHERE a = new.b2; END"},
      // A trigger on another table: new.a is that table's; the UPDATE of t,
      // its SET target included, still changes.
      {EntryKind::Trigger, "CREATE TRIGGER r AFTER INSERT ON u BEGIN UPDATE t SET a = new.a WHERE \"a\" = 1; END",
       "CREATE TRIGGER r AFTER INSERT ON u BEGIN UPDATE t SET b2 = new.a WHERE \"b2\" = 1; END"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Views and triggers are given no table name and altered as false; the references alone decide
    // what changes.
    EXPECT_EQ(text_or_error(rename::rewrite_column(c.sql, c.kind, "", false, rename_a_of_t())), c.renamed);
  }
  // Incomplete text is reported with code 1 and the parser's message, a statement of the wrong
  // kind with code 11.
  EXPECT_EQ(text_or_error(rename::rewrite_column("CREATE VIEW v AS SELECT", EntryKind::View, "", false, rename_a_of_t())),
            "error: 1 cannot parse the CREATE VIEW stored in the schema: incomplete input, expected an expression");
  EXPECT_EQ(text_or_error(rename::rewrite_column("CREATE VIEW v AS SELECT 1", EntryKind::Trigger, "", false,
                                                 rename_a_of_t())),
            "error: 11 the schema SQL for this trigger is not a CREATE TRIGGER");
}

TEST(Rename, ReparseCheckAndReferencedTables) {
  // On success the text itself is returned. A parse failure here gives code 11, unlike the code 1
  // for stored text that does not parse, and a virtual table statement is refused as well.
  EXPECT_EQ(text_or_error(rename::reparsed("CREATE INDEX i ON t(a)")), "CREATE INDEX i ON t(a)");
  EXPECT_EQ(text_or_error(rename::reparsed("CREATE TABLE t(a")),
            "error: 11 the rewritten schema does not parse: incomplete input, expected )");
  EXPECT_EQ(text_or_error(rename::reparsed("CREATE VIRTUAL TABLE v USING fts5(a)")),
            "error: 11 the rewritten schema is not a CREATE");
  // Names are folded and listed once, so "A" and a give one entry. The result can hold more than
  // tables: c is a join condition here, yet it is listed because it follows ON. A caller must not
  // take each entry for an existing table.
  EXPECT_EQ(rename::referenced_tables("SELECT * FROM \"A\" JOIN b ON c WHERE x IN (SELECT 1 FROM a); UPDATE d"),
            (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace qv
