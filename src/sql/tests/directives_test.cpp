// Transaction control, PRAGMA, ATTACH, DETACH, VACUUM, ANALYZE, REINDEX and
// EXPLAIN.

#include <gtest/gtest.h>

#include "sql/tests/grammar_test_support.h"

namespace qv::sql {
namespace {

using testing::parse_and_render;
using testing::RenderCase;

// Feeds directive statements to parse_and_render and compares the text that comes back with a
// literal, so each row pins both what the grammar accepts and the normal form it prints as. One
// test holds input that parses; the other holds input that stops with an error, where the number
// after @ is the place of the error in the input. The rows do not depend on one another, and the
// tests share no state.
TEST(DirectiveParser, Statements) {
  const RenderCase cases[] = {
      {"BEGIN", "BEGIN"},
      {"BEGIN TRANSACTION", "BEGIN"},
      {"BEGIN IMMEDIATE TRANSACTION t1", "BEGIN IMMEDIATE"},
      {"BEGIN EXCLUSIVE", "BEGIN EXCLUSIVE"},
      {"BEGIN DEFERRED", "BEGIN DEFERRED"},
      {"END TRANSACTION", "COMMIT"},
      {"COMMIT", "COMMIT"},
      {"COMMIT TRANSACTION x", "COMMIT"},
      {"ROLLBACK", "ROLLBACK"},
      {"ROLLBACK TO s", "ROLLBACK TO s"},
      {"ROLLBACK TRANSACTION TO SAVEPOINT s", "ROLLBACK TO s"},
      {"ROLLBACK TRANSACTION t TO s", "ROLLBACK TO s"},
      {"RELEASE s", "RELEASE s"},
      {"RELEASE SAVEPOINT s", "RELEASE s"},
      {"SAVEPOINT 'x'", "SAVEPOINT \"x\""},
      {"PRAGMA cache_size", "PRAGMA cache_size"},
      {"PRAGMA main.cache_size = -2000", "PRAGMA main.cache_size = (Negate 2000)"},
      {"PRAGMA table_info(t)", "PRAGMA table_info(t)"},
      {"PRAGMA table_info('t')", "PRAGMA table_info = 't'"},
      {"PRAGMA x(ON)", "PRAGMA x = 'ON'"},
      {"PRAGMA x = ON", "PRAGMA x = 'ON'"},
      {"PRAGMA x = f(1)", "PRAGMA x = f(1)"},
      {"PRAGMA x(-1)", "PRAGMA x = (Negate 1)"},
      {"PRAGMA journal_mode == WAL", "PRAGMA journal_mode = 'WAL'"},
      {"ATTACH 'a.db' AS aux", "ATTACH 'a.db' AS aux"},
      {"ATTACH DATABASE 'a.db' AS aux KEY 'secret'", "ATTACH 'a.db' AS aux KEY 'secret'"},
      {"DETACH aux", "DETACH aux"},
      {"DETACH DATABASE 'aux'", "DETACH 'aux'"},
      {"VACUUM", "VACUUM"},
      {"VACUUM INTO 'copy.db'", "VACUUM INTO 'copy.db'"},
      {"VACUUM main INTO 'f'", "VACUUM main INTO 'f'"},
      {"VACUUM main", "VACUUM main"},
      {"ANALYZE", "ANALYZE"},
      {"ANALYZE t", "ANALYZE t"},
      {"ANALYZE s.t", "ANALYZE s.t"},
      {"REINDEX", "REINDEX"},
      {"REINDEX nocase", "REINDEX nocase"},
      {"REINDEX s.i", "REINDEX s.i"},
      {"EXPLAIN SELECT 1", "EXPLAIN {SELECT 1}"},
      {"EXPLAIN QUERY PLAN SELECT 1", "EXPLAIN QUERY PLAN {SELECT 1}"},
      {"EXPLAIN QUERY PLAN INSERT INTO t VALUES (1)", "EXPLAIN QUERY PLAN INSERT INTO t {VALUES (1)}"},
      {"EXPLAIN EXPLAIN SELECT 1", "EXPLAIN EXPLAIN {SELECT 1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_and_render(c.sql), c.expected) << c.sql;
}

TEST(DirectiveParser, Failures) {
  // Offsets count from 0. Input that ends too early is reported at its full length, trailing blank
  // included: the row ending in "x = " has 11 characters and gives @11. A semicolon is a token of
  // its own, so "EXPLAIN;" is a syntax error at 7 and not incomplete input.
  const RenderCase cases[] = {
      {"ROLLBACK TO", "error: incomplete input, expected a name @11"},
      {"SAVEPOINT", "error: incomplete input, expected a name @9"},
      {"ATTACH 'a.db'", "error: incomplete input, expected AS @13"},
      {"ATTACH 'a.db' aux", "error: near \"aux\": syntax error @14"},
      {"EXPLAIN", "error: incomplete input, expected a statement to explain @7"},
      {"EXPLAIN;", "error: near \";\": syntax error @7"},
      {"EXPLAIN QUERY SELECT 1", "error: near \"SELECT\": syntax error @14"},
      {"BEGIN DEFERRED IMMEDIATE", "error: near \"IMMEDIATE\": syntax error @15"},
      {"PRAGMA", "error: incomplete input, expected a name @6"},
      {"PRAGMA x(1", "error: incomplete input, expected ) @10"},
      {"PRAGMA x = ", "error: incomplete input, expected an expression @11"},
      {"VACUUM INTO", "error: incomplete input, expected an expression @11"},
      {"ANALYZE s.", "error: incomplete input, expected a name @10"},
      {"COMMIT WORK", "error: near \"WORK\": syntax error @7"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_and_render(c.sql), c.expected) << c.sql;
}

}  // namespace
}  // namespace qv::sql
