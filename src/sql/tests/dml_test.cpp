// INSERT, REPLACE, UPDATE and DELETE: conflict actions, upserts, RETURNING,
// ORDER BY / LIMIT bookkeeping, the WITH entry and trigger-body restrictions.

#include <gtest/gtest.h>

#include "sql/tests/grammar_test_support.h"

namespace qv::sql {
namespace {

using testing::parse_and_render;
using testing::RenderCase;

// Checks how statements that change rows are parsed, by comparing the rendering of each input with
// an expected string. Braces in a rendering enclose a query, whether it is the source of an INSERT
// or the body of a WITH entry. The last test puts such statements inside CREATE TRIGGER, so before
// it compares, it cuts the body out of the rendering or moves the expected error offset.
TEST(DmlParser, Insert) {
  // REPLACE has no form of its own in the rendering: it becomes INSERT OR REPLACE. When the rows
  // come from a SELECT that ends in its FROM clause, a WHERE has to stand before ON CONFLICT, here
  // WHERE true, since otherwise ON is read as the condition of a join.
  const RenderCase cases[] = {
      {"REPLACE INTO t VALUES (1)", "INSERT OR REPLACE INTO t {VALUES (1)}"},
      {"INSERT OR IGNORE INTO t VALUES (1)", "INSERT OR IGNORE INTO t {VALUES (1)}"},
      {"INSERT OR ROLLBACK INTO t VALUES (1)", "INSERT OR ROLLBACK INTO t {VALUES (1)}"},
      {"INSERT INTO t VALUES (1)", "INSERT INTO t {VALUES (1)}"},
      {"INSERT INTO main.t AS x (a, b) VALUES (1, 2), (3, 4)", "INSERT INTO main.t AS x (a, b) {VALUES (1, 2), (3, 4)}"},
      {"INSERT INTO t DEFAULT VALUES", "INSERT INTO t DEFAULT VALUES"},
      {"INSERT INTO t WITH c AS (SELECT 1) SELECT * FROM c", "INSERT INTO t {WITH c AS {SELECT 1} SELECT * FROM c}"},
      {"INSERT INTO t SELECT 1 UNION SELECT 2", "INSERT INTO t {SELECT 1 UNION SELECT 2}"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", "INSERT INTO t {VALUES (1)} ON CONFLICT DO NOTHING"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) WHERE a > 0 DO UPDATE SET b = excluded.b WHERE b < 5 "
       "ON CONFLICT DO NOTHING",
       "INSERT INTO t {VALUES (1)} ON CONFLICT (a) WHERE (Greater a 0) DO UPDATE SET b = excluded.b WHERE (Less b 5) "
       "ON CONFLICT DO NOTHING"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a COLLATE nocase DESC, b) DO UPDATE SET (a, b) = (1, 2)",
       "INSERT INTO t {VALUES (1)} ON CONFLICT ((Collate a nocase) DESC, b) DO UPDATE SET (a, b) = (Row 1, 2)"},
      {"INSERT INTO t SELECT * FROM s WHERE true ON CONFLICT DO NOTHING",
       "INSERT INTO t {SELECT * FROM s WHERE TRUE} ON CONFLICT DO NOTHING"},
      {"INSERT INTO t VALUES (1) RETURNING *, a AS b", "INSERT INTO t {VALUES (1)} RETURNING *, a AS b"},
      {"WITH c AS (SELECT 1) INSERT INTO t SELECT * FROM c", "WITH c AS {SELECT 1} INSERT INTO t {SELECT * FROM c}"},
      {"WITH c AS (SELECT 1) REPLACE INTO t SELECT * FROM c",
       "WITH c AS {SELECT 1} INSERT OR REPLACE INTO t {SELECT * FROM c}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_and_render(c.sql), c.expected) << c.sql;
}

TEST(DmlParser, UpdateAndDelete) {
  // limited_at names the first of the ORDER BY and LIMIT clauses present, with the span of its
  // first keyword. In DELETE FROM t LIMIT 5, the word LIMIT runs from 14 up to 19; with both
  // clauses the span is that of ORDER. LIMIT 2, 3 puts the offset first, so it prints as LIMIT 3
  // OFFSET 2.
  const RenderCase cases[] = {
      {"UPDATE t SET (a, b) = (1, 2), c = 3", "UPDATE t SET (a, b) = (Row 1, 2), c = 3"},
      {"UPDATE OR ROLLBACK t AS x INDEXED BY i SET a = 1 FROM u WHERE x.id = u.id RETURNING * ORDER BY a LIMIT 1 "
       "OFFSET 2",
       "UPDATE OR ROLLBACK t AS x INDEXED BY i SET a = 1 FROM u WHERE (Equal x.id u.id) RETURNING * ORDER BY a "
       "LIMIT 1 OFFSET 2 limited_at=OrderBy @86-91"},
      {"UPDATE t SET a = 1 LIMIT 3", "UPDATE t SET a = 1 LIMIT 3 limited_at=Limit @19-24"},
      {"UPDATE t NOT INDEXED SET a = 1 FROM u JOIN v USING (k)", "UPDATE t NOT INDEXED SET a = 1 FROM u JOIN v USING (k)"},
      {"DELETE FROM t LIMIT 5", "DELETE FROM t LIMIT 5 limited_at=Limit @14-19"},
      {"DELETE FROM t", "DELETE FROM t"},
      {"DELETE FROM main.t AS x WHERE a RETURNING a ORDER BY a LIMIT 2, 3",
       "DELETE FROM main.t AS x WHERE a RETURNING a ORDER BY a LIMIT 3 OFFSET 2 limited_at=OrderBy @44-49"},
      {"WITH c AS (SELECT 1) DELETE FROM t WHERE a IN c",
       "WITH c AS {SELECT 1} DELETE FROM t WHERE (In a {SELECT * FROM c})"},
      {"WITH c AS (SELECT (1)) UPDATE t SET a = 1", "WITH c AS {SELECT 1} UPDATE t SET a = 1"},
      {"WITH c AS (SELECT 1) VALUES (2)", "{WITH c AS {SELECT 1} VALUES (2)}"},
      {"WITH c AS (SELECT 1); SELECT 2", "error: near \";\": syntax error @20"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_and_render(c.sql), c.expected) << c.sql;
}

TEST(DmlParser, Failures) {
  // A WITH followed by an unsuitable word, such as CREATE, is refused at the WITH itself, offset
  // 0, but a bad token inside it is reported where it stands, at 18 for the unclosed string. In
  // the row with FROM s ON CONFLICT, CONFLICT is taken as the join condition, so the error falls
  // on DO at 42.
  const RenderCase cases[] = {
      {"INSERT OR INTO t", "error: near \"INTO\": syntax error @10"},
      {"INSERT OR", "error: incomplete input, expected ROLLBACK, ABORT, FAIL, IGNORE, or REPLACE @9"},
      {"INSERT INTO t x VALUES (1)", "error: near \"x\": syntax error @14"},
      {"INSERT INTO t DEFAULT", "error: incomplete input, expected VALUES @21"},
      {"INSERT t VALUES (1)", "error: near \"t\": syntax error @7"},
      {"INSERT INTO t SELECT * FROM s ON CONFLICT DO NOTHING", "error: near \"DO\": syntax error @42"},
      {"INSERT INTO t VALUES (1) ON CONFLICT", "error: incomplete input, expected DO @36"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE a = 1", "error: near \"a\": syntax error @47"},
      {"INSERT INTO t VALUES (1) ON x", "error: near \"ON\": syntax error @25"},
      {"WITH c AS (SELECT 1) UPDATE2", "error: near \"WITH\": syntax error @0"},
      {"WITH c AS (SELECT 1) CREATE TABLE t(a)", "error: near \"WITH\": syntax error @0"},
      {"WITH c AS (SELECT 'a) DELETE FROM t", "error: unrecognized token: \"'a) DELETE FROM t\" @18"},
      {"UPDATE t SET t.a = 1", "error: near \".\": syntax error @14"},
      {"UPDATE t SET a 1", "error: near \"1\": syntax error @15"},
      {"UPDATE t a = 1", "error: near \"=\": syntax error @11"},
      {"UPDATE t SET () = 1", "error: near \")\": syntax error @14"},
      {"DELETE t", "error: near \"t\": syntax error @7"},
      {"DELETE FROM t ORDER BY a RETURNING a", "error: near \"RETURNING\": syntax error @25"},
      {"DELETE FROM t ORDER a", "error: near \"a\": syntax error @20"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_and_render(c.sql), c.expected) << c.sql;
}

// Trigger bodies are reached through CREATE TRIGGER.
TEST(DmlParser, TriggerBodyRestrictions) {
  // Offsets of syntax errors are written relative to the body and shifted below. The other errors
  // carry @0 for the whole CREATE TRIGGER text and are compared as they stand. A WITH in a body
  // may lead to a SELECT but not to an INSERT.
  const RenderCase cases[] = {
      {"UPDATE t INDEXED BY i SET a = 1",
       "error: the INDEXED BY clause is not allowed on UPDATE or DELETE statements within triggers @0"},
      {"DELETE FROM t NOT INDEXED",
       "error: the NOT INDEXED clause is not allowed on UPDATE or DELETE statements within triggers @0"},
      {"INSERT INTO t VALUES (1) RETURNING *", "error: cannot use RETURNING in a trigger @0"},
      {"DELETE FROM t RETURNING a", "error: cannot use RETURNING in a trigger @0"},
      {"WITH c AS (SELECT 1) INSERT INTO t SELECT * FROM c", "error: near \"INSERT\": syntax error @21"},
      {"WITH c AS (SELECT 1) SELECT * FROM c", "{WITH c AS {SELECT 1} SELECT * FROM c}"},
      {"REPLACE INTO t VALUES (new.a)", "INSERT OR REPLACE INTO t {VALUES (new.a)}"},
      {"VALUES (1)", "{VALUES (1)}"},
      {"PRAGMA x", "error: near \"PRAGMA\": syntax error @0"},
  };
  for (const auto& c : cases) {
    const std::string prefix = "CREATE TRIGGER r UPDATE ON t BEGIN ";
    const std::string sql = prefix + std::string(c.sql) + "; END";
    std::string rendered = parse_and_render(sql);
    std::string expected(c.expected);
    // With position 0, rfind can match only at the start, so this asks whether a successful parse
    // is expected.
    if (expected.rfind("error:", 0) != 0) {
      // Successful bodies: only the body statement is compared.
      const auto begin = rendered.find(" BEGIN ");
      const auto end = rendered.rfind("; END");
      // An error message has no BEGIN part to find. Without this stop, npos + 7 would wrap round
      // to 6 and the cut would begin in unrelated text.
      ASSERT_NE(begin, std::string::npos) << rendered;
      // 7 is the length of BEGIN with a blank on either side, so the cut runs from the first
      // character of the body up to the semicolon before END.
      rendered = rendered.substr(begin + 7, end - begin - 7);
    } else if (expected.find("syntax error") != std::string::npos) {
      // Syntax errors are offsets into the body: shift them.
      const auto at = expected.rfind('@');
      expected = expected.substr(0, at + 1) + std::to_string(std::stoi(expected.substr(at + 1)) + prefix.size());
    }
    EXPECT_EQ(rendered, expected) << sql;
  }
}

}  // namespace
}  // namespace qv::sql
