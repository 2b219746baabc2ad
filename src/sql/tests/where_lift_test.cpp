// Comparison literal lifting for the plan cache: which literals of a
// SELECT, UPDATE or DELETE become parameters, and which texts stay whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/lift/where_literals.h"

namespace qv::sql {
namespace {

using lift::LiftedValue;
using lift::Rewritten;
using Values = std::vector<LiftedValue>;

// One row of the table. The values stand in parameter order, so the first belongs to ?1. When
// lifted is null the values are left empty and are not compared.
struct Case {
  const char* sql;
  const char* lifted;  // null: the text stays as written
  Values values;
};

// Parameters are numbered from left to right through the text, so in an UPDATE the SET values come
// before those of the WHERE. A minus sign belongs to the literal even with a space after it: -
// 9223372036854775808 is INT64_MIN, while the same digits without the sign do not fit 64 signed
// bits and become a double. Likewise 1e3 is the double 1000.0, and the doubled quote in 'it''s'
// stands for one character. Clauses such as LIMIT, HAVING, a join's ON or function arguments keep
// their literals without stopping the WHERE from being lifted.
TEST(LiftWhereLiterals, WhatLiftsAndWhatStays) {
  // The rows that expect null are of two sorts. In some the literal is only part of an operand: 5
  // + 1 is one expression, a = 5 = b compares the result of a = 5 with b, and the AND after
  // BETWEEN 1 belongs to BETWEEN, so a = 5 is no term there. In others a plain comparison is
  // present but the whole text is refused: it already has a parameter, or it contains a subquery,
  // WITH, UNION, RETURNING, UPDATE with FROM, a second statement, or the same literal in two
  // places that would otherwise lift, as in a = 5 OR a = 5.
  const Case cases[] = {
      // A whole operand of a comparison with a column, either way round.
      {"SELECT b FROM t WHERE a = 5", "SELECT b FROM t WHERE a = ?1", Values{5L}},
      {"SELECT b FROM t WHERE a == 'x';", "SELECT b FROM t WHERE a == ?1;", Values{"x"}},
      {"SELECT * FROM t WHERE 5 < a AND t.b >= -2.5 OR main.t.c <> 'it''s'",
       "SELECT * FROM t WHERE ?1 < a AND t.b >= ?2 OR main.t.c <> ?3", Values{5L, -2.5, "it's"}},
      {"SELECT * FROM t WHERE a != - 9223372036854775808 AND b > 9223372036854775808",
       "SELECT * FROM t WHERE a != ?1 AND b > ?2", Values{INT64_MIN, 9223372036854775808.0}},
      {"SELECT * FROM t WHERE rowid = 7 ORDER BY b LIMIT 3", "SELECT * FROM t WHERE rowid = ?1 ORDER BY b LIMIT 3",
       Values{7L}},
      {"SELECT count(*) FROM t WHERE a <= 1e3 GROUP BY b HAVING b > 2",
       "SELECT count(*) FROM t WHERE a <= ?1 GROUP BY b HAVING b > 2", Values{1000.0}},
      // Inside groups of terms, and after NOT.
      {"SELECT * FROM t WHERE (a = 1 OR (b = 2)) AND NOT c = 3", "SELECT * FROM t WHERE (a = ?1 OR (b = ?2)) AND NOT c = ?3",
       Values{1L, 2L, 3L}},
      {"DELETE FROM t WHERE a = 1 AND b < 'z'", "DELETE FROM t WHERE a = ?1 AND b < ?2", Values{1L, "z"}},
      // An UPDATE's whole SET values and its WHERE.
      {"UPDATE t SET a = 1, b = 'x', c = c + 1 WHERE rowid = 4", "UPDATE t SET a = ?1, b = ?2, c = c + 1 WHERE rowid = ?3",
       Values{1L, "x", 4L}},
      {"UPDATE OR IGNORE t SET a = -0.5", "UPDATE OR IGNORE t SET a = ?1", Values{-0.5}},
      // Only the literals that qualify; the rest of the text as written.
      {"SELECT 5, a + 1 FROM t WHERE a = 5 AND b IN (1, 2) AND c LIKE 'x%' AND d = 1 + 2",
       "SELECT 5, a + 1 FROM t WHERE a = ?1 AND b IN (1, 2) AND c LIKE 'x%' AND d = 1 + 2", Values{5L}},
      {"SELECT * FROM t WHERE f(a = 1) AND a = 2", "SELECT * FROM t WHERE f(a = 1) AND a = ?1", Values{2L}},
      {"SELECT * FROM t JOIN u ON u.a = 1 WHERE t.a = 2", "SELECT * FROM t JOIN u ON u.a = 1 WHERE t.a = ?1",
       Values{2L}},
      // Nothing lifts: no operand that is whole, or a text that is refused.
      {"SELECT * FROM t WHERE a = 5 COLLATE NOCASE", nullptr, {}},
      {"SELECT * FROM t WHERE a COLLATE NOCASE = 5", nullptr, {}},
      {"SELECT * FROM t WHERE a + 1 = 5", nullptr, {}},
      {"SELECT * FROM t WHERE a = 5 + 1", nullptr, {}},
      {"SELECT * FROM t WHERE a = 5 = b", nullptr, {}},
      {"SELECT * FROM t WHERE x < a = 5", nullptr, {}},
      {"SELECT * FROM t WHERE x IS NOT a = 5", nullptr, {}},
      {"SELECT * FROM t WHERE a = 5 IS NULL", nullptr, {}},
      {"SELECT * FROM t WHERE \"a\" = 5", nullptr, {}},
      {"SELECT * FROM t WHERE a = x'00'", nullptr, {}},
      {"SELECT * FROM t WHERE a = NULL", nullptr, {}},
      {"SELECT * FROM t WHERE a = TRUE", nullptr, {}},
      {"SELECT * FROM t WHERE a = +5", nullptr, {}},
      {"SELECT * FROM t WHERE a IN (b = 5)", nullptr, {}},
      {"SELECT * FROM t WHERE (a = 5) + 1", nullptr, {}},
      {"SELECT * FROM t WHERE (a = 5, b) = (1, 2)", nullptr, {}},
      {"SELECT * FROM t ORDER BY a = 5", nullptr, {}},
      {"SELECT a = 5 FROM t", nullptr, {}},
      {"SELECT * FROM t LIMIT 5 OFFSET 2", nullptr, {}},
      {"SELECT * FROM t WHERE a = ?1 AND b = 2", nullptr, {}},
      {"SELECT * FROM t WHERE a = :x AND b = 2", nullptr, {}},
      {"SELECT * FROM t WHERE b BETWEEN 1 AND a = 5", nullptr, {}},
      {"SELECT * FROM t WHERE CASE WHEN c AND a = 5 AND d THEN 1 END", nullptr, {}},
      {"SELECT * FROM t WHERE a = 5 AND b IN (SELECT x FROM u WHERE y = 1)", nullptr, {}},
      {"DELETE FROM t WHERE a = 5 AND b IN (SELECT x FROM u)", nullptr, {}},
      {"WITH c AS (SELECT 1) SELECT * FROM t WHERE a = 5", nullptr, {}},
      {"SELECT * FROM t WHERE a = 5 UNION SELECT * FROM u WHERE a = 6", nullptr, {}},
      {"DELETE FROM t WHERE a = 5 RETURNING a", nullptr, {}},
      {"UPDATE t SET a = 1 FROM u WHERE t.b = u.b", nullptr, {}},
      {"UPDATE t SET a = 1 + 1, b = (2)", nullptr, {}},
      {"SELECT * FROM t WHERE a = 5; SELECT 1", nullptr, {}},
      {"SELECT * FROM t WHERE a = 0x1FFFFFFFFFFFFFFFF", nullptr, {}},
      {"SELECT * FROM t WHERE a = 'unterminated", nullptr, {}},
      {"INSERT INTO t VALUES (1)", nullptr, {}},
      {"EXPLAIN QUERY PLAN SELECT * FROM t WHERE a = 5", nullptr, {}},
      {"SELECT * FROM t", nullptr, {}},
      {"SELECT * FROM t WHERE a = 5 OR a = 5", nullptr, {}},
      {"UPDATE t SET a = 'x' WHERE b = 'x'", nullptr, {}},
  };
  // The EXPECT checks do not stop the loop, so one run reports all failing rows, each with its SQL
  // text.
  for (const Case& c : cases) {
    const std::optional<Rewritten> got = lift::lift_where_literals(c.sql);
    // Rows without a rewrite must leave the loop before the comparison below, which would
    // otherwise build the expected text from a null pointer.
    if (!c.lifted) {
      EXPECT_EQ(got, std::nullopt) << c.sql << " gave " << (got ? got->text : "");
      continue;
    }
    // The expected side is wrapped in an optional so that an empty result simply compares unequal
    // and fails the row, with no need to look inside got first.
    EXPECT_EQ(got, std::optional<Rewritten>(Rewritten{c.lifted, c.values})) << c.sql << " gave " << (got ? got->text : "none");
  }
}

}  // namespace
}  // namespace qv::sql
