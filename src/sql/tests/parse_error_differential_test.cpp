// Parse-error messages against the SQLite oracle: the same broken statement is
// prepared by SQLite (built, like our dialect, without double-quoted string
// literals) and parsed by us, and the messages must agree. Statements that
// SQLite parses and then rejects for a missing table or the like count as
// parsed on its side.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/testing/sqlite_oracle.h"
#include "sql/tests/grammar_test_support.h"

namespace qv::sql {
namespace {

// Where we deliberately differ from SQLite, with the reason for each. These
// cases are checked against our own message, and SQLite must still read them
// otherwise (so that a case that stops differing leaves the list).
//
// Besides these, an "incomplete input" of SQLite's is matched by ours when
// ours starts with those words: we also name what was expected
// ("incomplete input, expected X").
struct Deliberate {
  // One statement or script; a view of a literal, as are the two fields below.
  std::string_view sql;
  std::string_view ours;  // our message; empty when we accept the text
  // Shown when our message is not the expected one; it takes no part in the comparison.
  std::string_view why;
};
// An entry is checked from both sides: our message must be exactly `ours`, and SQLite's must not
// be. An entry with an empty `ours` therefore needs a parse error from SQLite.
constexpr Deliberate kDeliberate[] = {
    {"SELECT a <-> b", "", "vector L2 distance is an operator of our dialect"},
    {"SELECT a <=> b", "", "vector cosine distance is an operator of our dialect"},
    {"SELECT a <#> b", "", "vector inner product is an operator of our dialect"},
    {"SELECT a <+> b", "", "vector L1 distance is an operator of our dialect"},
    {"SELECT a <~> b", "", "vector Hamming distance is an operator of our dialect"},
    {"SELECT a <%> b", "", "vector Jaccard distance is an operator of our dialect"},
    {"CREATE INDEX i ON t USING hnsw (a) WITH (m = 16)", "", "index methods with settings are ours"},
    {"WITH c AS (SELECT 1)", "near \"WITH\": syntax error",
     "the WITH entry looks ahead for its statement and reports a missing one at WITH"},
    {"WITH c AS (SELECT 1) CREATE TABLE t2(a)", "near \"WITH\": syntax error", "as above"},
    {"WITH c AS NOT (SELECT 1) SELECT 1", "near \"NOT\": syntax error", "NOT is taken only before MATERIALIZED"},
    {"WITH c() AS (SELECT 1) SELECT 1", "near \"(\": syntax error",
     "a CTE column list is read only when a name follows the parenthesis"},
    {"WITH c(SELECT 1) SELECT 1", "near \"(\": syntax error", "as above"},
    {"CREATE TABLE t9(a) WITHOUT OIDS", "near \"OIDS\": syntax error", "table options are checked by the parser"},
    {"CREATE TABLE t9(a, CONSTRAINT c)", "near \")\": syntax error", "a constraint name needs its constraint"},
    {"CREATE TABLE t9(a REFERENCES p ON INSERT CASCADE)", "near \"INSERT\": syntax error",
     "a foreign-key action is ON DELETE or ON UPDATE only"},
    {"SELECT * FROM t NATURAL", "near \"NATURAL\": syntax error", "NATURAL without a join keyword ends the list"},
    {"SELECT * FROM t OUTER JOIN s", "near \"OUTER\": syntax error", "OUTER alone starts no join"},
    {"SELECT * FROM t LEFT s", "near \"s\": syntax error", "LEFT must be followed by [OUTER] JOIN"},
    {"SELECT a FROM t WINDOW", "incomplete input, expected a name", "WINDOW is never read as an alias"},
    {"SELECT like", "near \"like\": syntax error", "LIKE, GLOB and REGEXP are names only before ("},
    {"INSERT INTO t VALUES (1) ON x", "near \"ON\": syntax error",
     "an ON that does not start ON CONFLICT is left to the statement end"},
    {"SELECT * FROM t NATURAL JOIN s ON t.a = s.a", "unsupported: a NATURAL join may not have ON or USING",
     "reported as an unsupported construct"},
    {"CREATE TRIGGER tr UPDATE ON t BEGIN DELETE FROM t RETURNING a; END", "cannot use RETURNING in a trigger",
     "RETURNING is parsed, then refused with a sentence"},
};

// SQLite's message for preparing `sql`, or empty when it parsed the text.
std::string sqlite_message(oracle::Database& db, std::string_view sql) {
  // SQLite prepares one statement per call and says how many bytes it read, so the loop cuts those
  // off and goes on with the rest. In "SELECT 1; SELECT 2 3" the first pass succeeds and the
  // second one gives the message.
  while (!sql.empty()) {
    const oracle::Statement stmt = db.prepare(sql);
    // The first failure speaks for the whole script; statements after it are not looked at.
    if (!stmt.ok()) return stmt.status().message;
    // With nothing consumed, the text would stay the same and the loop would not end, so this
    // counts as done.
    if (stmt.consumed() == 0) break;
    sql.remove_prefix(stmt.consumed());
  }
  return "";
}

// Narrows SQLite's answer to its grammar. An empty result means that the text was accepted or that
// it failed at a later stage, such as "no such column: x", which our parser cannot notice without
// a schema.
std::string sqlite_parse_error(oracle::Database& db, std::string_view sql) {
  std::string message = sqlite_message(db, sql);
  if (message.empty()) return "";
  // Failures that come after parsing: names the schema lacks, and checks
  // SQLite makes while building the statement rather than in its grammar.
  static constexpr std::string_view kAfterParse[] = {
      "no such", "unknown", "not authorized", "table ", "view ", "index ", "trigger ",
      "misuse of", "wrong number", "circular", "default value", "1st ORDER BY", "ambiguous",
  };
  // Matching is by prefix, so a new entry in the list must not also begin a grammar message such
  // as "near ...": that would hide real differences in all three tests.
  for (std::string_view prefix : kAfterParse) {
    // A search with rfind at position 0 tests the beginning alone. A word such as "table " further
    // inside a message does not turn a syntax error into an accepted text.
    if (message.rfind(prefix, 0) == 0) return "";
  }
  return message;
}

// Gives the message of the first statement that does not parse, or an empty string when the whole
// script does. This is the same convention as sqlite_parse_error, so the two results can be
// compared directly.
std::string our_parse_error(std::string_view sql) {
  // The loop below runs while offset <= size, so an empty text is still handed to the parser once
  // and its answer counts.
  std::size_t offset = 0;
  // A script: every statement must parse, as SQLite prepares them one by one.
  while (offset <= sql.size()) {
    // Parsing starts at `offset` within the full text instead of in a cut-off rest, unlike the
    // loop on the SQLite side.
    auto parsed = parser::parse_next_statement(sql, offset, Limits());
    if (!parsed) return parsed.error().message();
    // `next` is where the following statement would begin. Stopping at the end of the text keeps
    // the parser from being asked for a statement where none is left.
    if (parsed->next >= sql.size()) break;
    offset = parsed->next;
  }
  return "";
}

// The order of the arguments matters: the looser rule applies when SQLite says exactly "incomplete
// input". Ours may then be "incomplete input, expected a name", but not the other way round. Two
// empty strings agree as well, so a text that both sides accept passes.
bool agree(const std::string& ours, const std::string& theirs) {
  if (theirs == "incomplete input") return ours.rfind("incomplete input", 0) == 0;
  return ours == theirs;
}

// GoogleTest builds a new fixture object for each test, so the tests do not share a database.
class ParseErrorDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    // With these tables in place, the statements on t, s and p can be prepared beyond name lookup.
    // A fatal failure here keeps the test body from running, so a broken setup does not show up as
    // a long list of differing messages.
    ASSERT_TRUE(db_.execute("CREATE TABLE t(a, b, c); CREATE TABLE s(a, b); CREATE TABLE p(id PRIMARY KEY);").ok());
  }
  oracle::Database db_;
};

// Neither side's message is written down here; the two are compared with each other, so a new
// statement needs no expected text. A statement on which the two are meant to differ belongs in
// kDeliberate instead.
TEST_F(ParseErrorDifferential, BrokenStatementsReadAsSQLiteReadsThem) {
  static constexpr std::string_view kCorpus[] = {
      // Unknown and malformed tokens.
      "SELECT 1 ! 2", "SELECT #", "SELECT 'abc", "SELECT \"abc", "SELECT [abc", "SELECT x'0'", "SELECT x'0g'",
      "SELECT 12abc", "SELECT 1e", "SELECT 0x", "SELECT 0x1g", "SELECT :", "SELECT a FROM t WHERE a = @",
      "SELECT x'", "SELECT `a", "SELECT 1 /* open comment", "SELECT 1__0", "SELECT 1_", "SELECT 0x_1",
      // Missing clauses and operands.
      "SELECT", "SELECT 1 +", "SELECT * FROM", "SELECT * FROM t WHERE", "SELECT * FROM t GROUP", "SELECT * FROM t ORDER",
      "SELECT * FROM t ORDER BY", "SELECT * FROM t LIMIT", "SELECT a FROM t GROUP BY", "INSERT INTO t",
      "INSERT INTO t VALUES", "INSERT INTO t VALUES (", "INSERT INTO t (a", "UPDATE t SET", "UPDATE t SET a =",
      "UPDATE t", "DELETE FROM", "DELETE t", "CREATE TABLE", "CREATE TABLE t9", "CREATE TABLE t9(", "CREATE TABLE t9(a",
      "CREATE INDEX i ON t", "CREATE VIEW v AS", "CREATE TRIGGER tr", "DROP TABLE", "ALTER TABLE t",
      "ALTER TABLE t RENAME", "BEGIN IMMEDIATE TRANSACTION t1 x", "ROLLBACK TO", "SAVEPOINT", "RELEASE",
      "ATTACH 'a.db'", "ATTACH 'a.db' aux", "EXPLAIN", "PRAGMA", "PRAGMA x(", "PRAGMA x = ", "VACUUM INTO",
      "SELECT CASE WHEN 1 THEN 2", "SELECT CAST(1 AS", "SELECT CAST(1 AS INT",
      "SELECT (1, 2", "SELECT f(1,", "SELECT count(*", "SELECT a FROM t AS",
      // Misplaced keywords and tokens.
      "SELECT 1 2", "SELECT 1 FROM t t2 t3", "SELEC 1", "SELECT * FROM t WHERE a = 1 GROUP a",
      "SELECT FROM t", "SELECT * FROM t ORDER a", "SELECT * FROM t LIMIT 1 LIMIT 2", "SELECT * FROM WHERE a",
      "INSERT INTO t SET a = 1", "INSERT OR INTO t VALUES (1)", "INSERT INTO t x VALUES (1)",
      "INSERT INTO t DEFAULT", "UPDATE t SET t.a = 1", "UPDATE t SET a 1", "DELETE FROM t ORDER a",
      "CREATE THING t", "CREATE TABLE t9(a) AS SELECT 1",
      "CREATE TABLE t9(a DEFAULT foo(1))", "CREATE TABLE t9(a, FOREIGN KEY a REFERENCES p)",
      "CREATE TABLE t9()", "CREATE INDEX i ON main.t(a)",
      "CREATE VIEW v SELECT 1", "CREATE TRIGGER tr UPDATE ON t BEGIN END", "CREATE TRIGGER tr ON t BEGIN SELECT 1; END",
      "CREATE VIRTUAL f USING m", "DROP VIRTUAL TABLE t", "DROP TABLE IF t", "ALTER t RENAME TO u",
      "ALTER TABLE t RENAME a b", "EXPLAIN QUERY SELECT 1", "BEGIN DEFERRED IMMEDIATE", "COMMIT WORK",
            "SELECT * FROM t INDEXED BY i AS x", "SELECT * FROM ()", "SELECT 1 AS", "SELECT * AS x FROM t",
      "SELECT f() OVER (ORDER BY x EXCLUDE TIES)", "SELECT f() OVER (ROWS CURRENT)",
      "SELECT f() OVER (ROWS UNBOUNDED)", "SELECT f() OVER (rows)", "SELECT f() OVER (ROWS 1 PRECEDING EXCLUDE NO)",
      "SELECT f() OVER (EXCLUDE TIES)", "SELECT count(*, a) FROM t", "SELECT RAISE(ABORT)", "SELECT RAISE(x)",
      "SELECT CASE a END", "SELECT x IN 5", "SELECT a IS DISTINCT b", "SELECT CAST(a AS 5)", "SELECT 1 'a'",
      "SELECT a COLLATE",       "VALUES ()", "VALUES (1) ORDER BY 1",
      "SELECT 1 UNION VALUES (2) LIMIT 1", "SELECT 1 ORDER BY 1 UNION SELEC 2",       "INSERT INTO t VALUES (1) ON CONFLICT", "INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE a = 1",
      "CREATE TRIGGER tr UPDATE ON t BEGIN SELECT 1 WHERE 1 END", "SELECT 1; SELECT 2 3",
      // Bad type names.
      "CREATE TABLE t9(a DEFAULT (SELECT 1))", "CREATE TABLE t9(a VARCHAR(10,))", "CREATE TABLE t9(a CHAR(x))", "CREATE TABLE t9(a CHAR(10",
      "SELECT CAST(a AS CHAR(x))", "SELECT CAST(a AS DECIMAL(1,))", "CREATE TABLE t9(a INT(1, 2, 3))",
      // Rules with sentences of their own.
      "SELECT 1 ORDER BY 1 UNION SELECT 2", "SELECT 1 LIMIT 1 UNION ALL SELECT 2",
      "SELECT 1 LIMIT 1 UNION SELECT 2 ORDER BY 1 INTERSECT SELECT 3", "SELECT * FROM t ON t.a = 1",
      "SELECT * FROM t USING (a)", "SELECT ?0", "SELECT ?32767",
      "CREATE TABLE t2(a CHECK (a IN (SELECT 1)))",       "CREATE TRIGGER tr UPDATE ON t BEGIN UPDATE t INDEXED BY i SET a = 1; END",
      "CREATE TRIGGER tr UPDATE ON t BEGIN DELETE FROM t NOT INDEXED; END",
      "INSERT INTO t SELECT * FROM s ON CONFLICT DO NOTHING",
  };
  for (std::string_view sql : kCorpus) {
    // The filtered message is used, so a statement that SQLite refuses over the schema counts as
    // accepted and must be accepted by us as well.
    const std::string theirs = sqlite_parse_error(db_, sql);
    const std::string ours = our_parse_error(sql);
    // The raw message stands in parentheses because the filtered one may be empty. It tells a
    // statement SQLite accepted from one whose failure was taken as coming after parsing.
    EXPECT_TRUE(agree(ours, theirs)) << sql << "\n  ours:   " << ours << "\n  SQLite: " << theirs
                                     << " (" << sqlite_message(db_, sql) << ")";
  }
}

// The counterpart of the corpus above: agreement is not enough here, both sides have to accept. It
// catches a parser that has become too strict, as well as a text that SQLite does not read.
TEST_F(ParseErrorDifferential, ValidStatementsParseOnBothSides) {
  static constexpr std::string_view kCorpus[] = {
      "SELECT a, b AS x, c y FROM t WHERE a > 1 GROUP BY a HAVING count(*) > 1 ORDER BY 1 DESC LIMIT 2 OFFSET 1",
      "SELECT * FROM t JOIN s USING (a) LEFT JOIN p ON p.id = t.a",
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5) SELECT n FROM c",
      "SELECT sum(a) OVER (PARTITION BY b ORDER BY c ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t",
      "SELECT a FROM t WHERE a IN (1, 2) AND b NOT BETWEEN 1 AND 2 OR c LIKE 'x%' ESCAPE '\\'",
      "INSERT INTO t(a, b) VALUES (1, 2) ON CONFLICT DO NOTHING",
      "UPDATE t SET (a, b) = (1, 2) WHERE c IS NOT NULL RETURNING *",
      "DELETE FROM t WHERE a = ?1 RETURNING a",
      "CREATE TABLE IF NOT EXISTS u(a INTEGER PRIMARY KEY AUTOINCREMENT, b TEXT NOT NULL DEFAULT 'x', "
      "c REFERENCES p(id) ON DELETE CASCADE, d AS (a * 2) STORED, UNIQUE (b, c), CHECK (a > 0))",
      "CREATE INDEX IF NOT EXISTS i2 ON t(a DESC, b COLLATE nocase) WHERE c > 0",
      "CREATE VIEW v2(x) AS SELECT a FROM t",
      "CREATE TRIGGER tr2 AFTER INSERT ON t FOR EACH ROW WHEN new.a > 0 BEGIN UPDATE s SET a = new.a; END",
      "DROP TABLE IF EXISTS zz", "BEGIN IMMEDIATE", "PRAGMA table_info(t)", "PRAGMA cache_size = -2000",
      "EXPLAIN QUERY PLAN SELECT * FROM t", "SELECT CAST(a AS VARCHAR(10)), CASE WHEN a THEN 1 ELSE 2 END FROM t",
      "SELECT true, FALSE, x'0aff', 1_000, 0x1F, 1e3, .5, :a, @b, $c", "SELECT a FROM t WINDOW w AS (ORDER BY a)",
      "ALTER TABLE t ADD COLUMN d INT", "ALTER TABLE t RENAME COLUMN a TO z", "SELECT * FROM (t JOIN s) AS j",
      "SELECT a -> 'x', a ->> 'y' FROM t", "SELECT 1 WHERE 1 IS NOT DISTINCT FROM 2",
      "ALTER TABLE t ADD CHECK (a > 0)", "ALTER TABLE t DROP CONSTRAINT c", "ALTER TABLE t ALTER COLUMN c SET NOT NULL",
      "CREATE TABLE t9(a DEFAULT ((SELECT 1)))", "CREATE TABLE t9(a AS (1) VIRTUAL, b DEFAULT -1, c DEFAULT abc)",
  };
  for (std::string_view sql : kCorpus) {
    // An empty result still allows a failure after parsing on SQLite's side, for instance over a
    // name that the three tables do not provide.
    EXPECT_EQ(sqlite_parse_error(db_, sql), "") << sql;
    // Our side has no such filter: any message at all fails the statement.
    EXPECT_EQ(our_parse_error(sql), "") << sql;
  }
}

TEST_F(ParseErrorDifferential, DeliberateDifferencesStillDiffer) {
  for (const Deliberate& d : kDeliberate) {
    // The comparison is exact, so rewording one of our messages means changing its entry too.
    EXPECT_EQ(our_parse_error(d.sql), d.ours) << d.sql << " (" << d.why << ")";
    // Plain inequality is used and not `agree`. For "SELECT a FROM t WINDOW" we add "expected a
    // name", so a bare "incomplete input" from SQLite would still count as a difference.
    EXPECT_NE(sqlite_parse_error(db_, d.sql), d.ours) << d.sql << ": SQLite now agrees; drop the case from the list";
  }
}

}  // namespace
}  // namespace qv::sql
