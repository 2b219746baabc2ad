// Parse-error messages of broken statements, compared with SQLite's: the same
// text is prepared by the SQLite oracle and parsed here, and the messages and
// (where SQLite reports one) the byte offsets must agree.
//
// Where this engine deliberately differs:
// - "incomplete input": this engine names what it expected (", expected a name"),
//   SQLite stops at "incomplete input"; only the leading words are compared.
// - The six vector-distance operators (<->, <=>, <#>, <+>, <~>, <%>) are tokens
//   here; SQLite reads them as two or three tokens and fails. They are kept in
//   kEngineOnly below with this engine's own outcome.
// - SQLite reports no byte offset for some failures (it gives -1); offsets are
//   compared only when SQLite gives one.

#include <gtest/gtest.h>

#include <string>

#include "base/testing/sqlite_oracle.h"
#include "sql/parser.h"

namespace qv::sql {
namespace {

struct Outcome {
  std::string message;  // "ok" when the statement parsed
  int offset = -1;
};

Outcome sqlite_outcome(oracle::Database& db, std::string_view sql) {
  const oracle::Status status = db.prepare(sql).status();
  if (status.ok()) return {"ok", -1};
  return {status.message, status.offset};
}

Outcome engine_outcome(std::string_view sql) {
  auto parsed = parser::parse_next_statement(sql, 0, Limits());
  if (parsed) return {"ok", -1};
  return {parsed.error().message(), static_cast<int>(parsed.error().span().start)};
}

std::string comparable(std::string message) {
  constexpr std::string_view kIncomplete = "incomplete input";
  if (message.starts_with(kIncomplete)) return std::string(kIncomplete);
  return message;
}

class ParseErrorsAgainstSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tables the statements name, so that statements that parse also prepare.
    ASSERT_TRUE(db_.execute("CREATE TABLE t(a, b); CREATE TABLE u(a, b);").ok());
  }
  oracle::Database db_;
};

TEST_F(ParseErrorsAgainstSqlite, BrokenStatements) {
  const std::string_view corpus[] = {
      // Unknown tokens and malformed literals.
      "SELECT #", "SELECT 1 ! 2", "SELECT a FROM t WHERE a ^ 1", "SELECT \\", "SELECT 12abc", "SELECT 0x",
      "SELECT 0xfg", "SELECT 1e", "SELECT 1e+", "SELECT 1__0", "SELECT 1_", "SELECT x'0g'", "SELECT x'012'",
      "SELECT :", "SELECT @ 1", "SELECT ? + $", "SELECT 1 ~~ 2",
      // Unterminated quotes.
      "SELECT 'abc", "SELECT \"abc", "SELECT [abc", "SELECT `abc", "SELECT x'00", "SELECT 'it''s",
      // Statements that start wrong.
      "foo", "(", "'str'", "42", "SELECT 1 2", "TABLE t", ")", "SELECT 1 FROM t t2 t3",
      // Statements that stop early.
      "SELECT", "SELECT 1 FROM", "DROP", "CREATE", "INSERT INTO", "SELECT a FROM t WHERE", "SELECT (1",
      "DELETE", "UPDATE t SET", "SELECT 1 +", "SELECT CAST(1 AS", "PRAGMA", "BEGIN TRANSACTION",
      // Misplaced keywords and clauses.
      "SELECT FROM t", "SELECT 1 WHERE 1 FROM t", "SELECT * FROM t ORDER a", "BEGIN COMMIT",
      "SELECT a FROM t GROUP a", "INSERT t VALUES (1)", "DROP t", "CREATE INDEX ON t (a)",
      "SELECT 1 UNION", "SELECT * FROM t JOIN", "SELECT a b c FROM t",
      // Valid statements: both accept them.
      "SELECT 1", "SELECT 1 /* unterminated comment", "SELECT 1 -- comment", ";", "", "SELECT 1; garbage here",
      "SELECT 1_000, 0x1_F, 1.5e1_0", "SELECT ?1, :a, @b, $c", "SELECT a FROM t WHERE a IS NOT DISTINCT FROM b",
      "SELECT X'AbCd', 'a''b', \"a\", [b], `a` FROM t",
  };
  for (std::string_view sql : corpus) {
    const Outcome theirs = sqlite_outcome(db_, sql);
    const Outcome ours = engine_outcome(sql);
    EXPECT_EQ(comparable(ours.message), comparable(theirs.message)) << "statement: " << sql;
    if (theirs.offset >= 0 && theirs.message != "ok") {
      EXPECT_EQ(ours.offset, theirs.offset) << "statement: " << sql << " (" << theirs.message << ")";
    }
  }
}

// Texts this engine reads differently on purpose (see the list at the top).
TEST_F(ParseErrorsAgainstSqlite, EngineOnlyOperators) {
  const struct {
    std::string_view sql;
    std::string_view engine;
  } kEngineOnly[] = {
      {"SELECT a <-> b FROM t", "ok"}, {"SELECT a <=> b FROM t", "ok"}, {"SELECT a <#> b FROM t", "ok"},
      {"SELECT a <+> b FROM t", "ok"}, {"SELECT a <~> b FROM t", "ok"}, {"SELECT a <%> b FROM t", "ok"},
  };
  for (const auto& c : kEngineOnly) {
    EXPECT_EQ(engine_outcome(c.sql).message, c.engine) << c.sql;
    EXPECT_NE(sqlite_outcome(db_, c.sql).message, "ok") << c.sql;
  }
}

}  // namespace
}  // namespace qv::sql
