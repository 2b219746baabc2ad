/*
 * Checks two quick looks at SQL text that do not need a full parse: the class of a statement, and
 * the place of its first semicolon. One table fixes the class for chosen texts, including broken
 * ones, and a second test holds the classifier to what the parser makes of the same text. The
 * semicolon test works on tokens alone and compares byte offsets.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "sql/parser.h"

namespace qv::sql {
namespace {

using C = StatementClass;

TEST(Classify, FromTheFirstTokens) {
  // After WITH, the first deciding keyword outside parentheses gives the class, so REPLACE INTO t
  // SELECT is a write. Reaching the end of the text or a token that does not lex before such a
  // keyword gives Other.
  const struct {
    std::string_view sql;
    StatementClass expected;
  } cases[] = {
      {"SELECT 1", C::Read},
      {"  values (1)", C::Read},
      {"explain DELETE FROM t", C::Read},
      {"/* c */ EXPLAIN QUERY PLAN UPDATE t SET a = 1", C::Read},
      {"INSERT INTO t VALUES (1)", C::Write},
      {"replace into t values (1)", C::Write},
      {"UPDATE t SET a = 1", C::Write},
      {"DELETE FROM t", C::Write},
      {"CREATE TABLE t (a)", C::SchemaChange},
      {"DROP TABLE t", C::SchemaChange},
      {"ALTER TABLE t ADD b", C::SchemaChange},
      {"ANALYZE", C::SchemaChange},
      {"ATTACH 'f' AS x", C::SchemaChange},
      {"DETACH x", C::SchemaChange},
      {"REINDEX", C::SchemaChange},
      {"VACUUM", C::SchemaChange},
      {"BEGIN", C::TransactionControl},
      {"COMMIT", C::TransactionControl},
      {"END", C::TransactionControl},
      {"ROLLBACK TO s", C::TransactionControl},
      {"SAVEPOINT s", C::TransactionControl},
      {"RELEASE s", C::TransactionControl},
      {"PRAGMA x", C::Pragma},
      {"", C::Empty},
      {";", C::Empty},
      {" -- only a comment", C::Empty},
      {"foo", C::Other},
      {"'unterminated", C::Other},
      {"!", C::Other},
      {"(SELECT 1)", C::Other},
      {"TABLE t", C::Other},
      {"WITH", C::Other},
      {"WITH x AS (SELECT 1) SELECT * FROM x", C::Read},
      {"WITH x AS (SELECT 1) VALUES (1)", C::Read},
      {"WITH x AS (SELECT 1) DELETE FROM t", C::Write},
      {"WITH x AS (SELECT 1) REPLACE INTO t SELECT * FROM x", C::Write},
      {"WITH x AS (INSERT INTO t VALUES (1)) SELECT 1", C::Read},  // keywords inside parentheses are passed over
      {"WITH RECURSIVE x(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM x) UPDATE t SET a = 1", C::Write},
      {"WITH x AS (SELECT 1))) SELECT 1", C::Read},  // the depth never goes below 0
      {"WITH x AS (SELECT 1) 'oops", C::Other},
      {"WITH x AS (SELECT 1)", C::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(parser::classify_statement(c.sql), c.expected) << c.sql;
}

TEST(Classify, AgreesWithTheParsedStatement) {
  const Limits limits;
  const std::string_view statements[] = {
      "SELECT 1", "VALUES (1)", "WITH x AS (SELECT 1) SELECT * FROM x", "INSERT INTO t VALUES (1)",
      "WITH x AS (SELECT 1) UPDATE t SET a = 1", "DELETE FROM t", "CREATE TABLE t (a)", "DROP VIEW v",
      "BEGIN", "COMMIT", "ROLLBACK", "PRAGMA cache_size = 5", "EXPLAIN SELECT 1", "VACUUM", "",
  };
  for (std::string_view sql : statements) {
    auto parsed = parser::parse_next_statement(sql, 0, limits);
    ASSERT_TRUE(parsed.has_value()) << sql << ": " << parsed.error().message();
    // Each path through the switch replaces this value, so a statement that parses is never
    // expected to be Other.
    StatementClass expected = C::Other;
    switch (parsed->statement.kind()) {
      case ParsedStatement::Kind::Select:
      // EXPLAIN is a read whatever statement it wraps, as with the DELETE in the table above.
      case ParsedStatement::Kind::Explain: expected = C::Read; break;
      case ParsedStatement::Kind::Insert:
      case ParsedStatement::Kind::Update:
      case ParsedStatement::Kind::Delete: expected = C::Write; break;
      case ParsedStatement::Kind::Begin:
      case ParsedStatement::Kind::Commit:
      case ParsedStatement::Kind::Rollback: expected = C::TransactionControl; break;
      case ParsedStatement::Kind::Pragma: expected = C::Pragma; break;
      case ParsedStatement::Kind::Empty: expected = C::Empty; break;
      // CREATE, DROP and VACUUM arrive here. A new statement kind not named above would also be
      // expected to change the schema.
      default: expected = C::SchemaChange; break;
    }
    EXPECT_EQ(parser::classify_statement(sql), expected) << sql;
  }
}

// The first semicolon token, past those inside strings, names and comments;
// none when a token before it does not lex.
TEST(Classify, FirstSemicolonByTheLexerAlone) {
  // Without a semicolon the result is the length of the text: 8 for "SELECT 1" and 0 for an empty
  // text. Trigger bodies get no special treatment, so 49 is the semicolon inside BEGIN and END. An
  // open comment runs to the end and gives the length, 19, while an open string gives no result.
  const struct {
    std::string_view sql;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"SELECT 1; SELECT 2", 8},
      {"SELECT 1", 8},
      {"", 0},
      {";", 0},
      {"SELECT ';', \";\", [;] /* ; */ -- ;\n; x", 34},
      {"CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END;", 49},
      {"SELECT 'open; x", std::nullopt},
      {"SELECT 1 /* open ; ", 19},
  };
  for (const auto& c : cases) EXPECT_EQ(parser::first_semicolon(c.sql), c.expected) << c.sql;
}

}  // namespace
}  // namespace qv::sql
