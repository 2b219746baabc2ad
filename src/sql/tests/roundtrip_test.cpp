// Round trip over a corpus of valid statements: a deep copy of the parse
// (arena and statement) equals the original, parsing the same text again gives
// an equal tree, a reused arena gives the same tree as a fresh one, and the
// classifier agrees with the statement kind.

#include <gtest/gtest.h>

#include "sql/copy_compare.h"
#include "sql/debug_print.h"
#include "sql/tests/grammar_test_support.h"

namespace qv::sql {
namespace {

// Shared by three tests, so an entry must parse by itself and also as part of a script. The script
// test appends ";" to each entry and expects one statement for it; a new entry that ends in a
// semicolon of its own would add an empty statement and upset that count. Semicolons inside a
// trigger body don't matter, as they belong to the CREATE TRIGGER.
constexpr std::string_view kCorpus[] = {
    "SELECT 1",
    "SELECT DISTINCT a, b AS x, c y FROM t WHERE a > 1 GROUP BY a HAVING count(*) > 1 ORDER BY 1 DESC LIMIT 2, 3",
    "VALUES (1, 'a'), (2, x'00')",
    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5) SELECT n FROM c",
    "SELECT * FROM a NATURAL LEFT JOIN (b JOIN c USING (k)) AS j, f(1, ?) WHERE x IN t AND y NOT IN (1, 2)",
    "SELECT sum(a) FILTER (WHERE a > 0) OVER (w PARTITION BY b ORDER BY c ROWS BETWEEN 1 PRECEDING AND CURRENT ROW "
    "EXCLUDE TIES) FROM t WINDOW w AS (ORDER BY d)",
    "SELECT CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END, CAST(a AS VARCHAR(10)), RAISE(IGNORE), :name, @x, $y",
    "SELECT a <-> b, a <=> b, a -> 'k', a ->> 'k', a IS NOT DISTINCT FROM b, a NOT LIKE b ESCAPE c",
    "INSERT OR IGNORE INTO main.t AS x (a, b) VALUES (1, 2) ON CONFLICT (a) WHERE a > 0 DO UPDATE SET b = 2 "
    "ON CONFLICT DO NOTHING RETURNING *",
    "REPLACE INTO t DEFAULT VALUES",
    "WITH c AS (SELECT 1) UPDATE OR FAIL t INDEXED BY i SET (a, b) = (1, 2) FROM c WHERE t.a = c.a RETURNING a "
    "ORDER BY a LIMIT 1 OFFSET 2",
    "DELETE FROM t NOT INDEXED WHERE a RETURNING a AS b LIMIT 5",
    "CREATE TEMP TABLE IF NOT EXISTS t(a INTEGER PRIMARY KEY DESC ON CONFLICT FAIL AUTOINCREMENT, b TEXT NOT NULL "
    "DEFAULT 'x' COLLATE nocase, c REFERENCES p(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED, "
    "d AS (a * 2) STORED, CONSTRAINT u UNIQUE (b, c) ON CONFLICT IGNORE, CHECK (a > 0), FOREIGN KEY (c) "
    "REFERENCES p) WITHOUT ROWID, STRICT",
    "CREATE TABLE t AS SELECT * FROM s",
    "CREATE UNIQUE INDEX IF NOT EXISTS i ON t USING hnsw (v DESC NULLS LAST) WITH (m = 16, ef = 64) WHERE v",
    "CREATE VIEW v(a) AS SELECT 1",
    "CREATE TRIGGER IF NOT EXISTS tr INSTEAD OF UPDATE OF a, b ON main.v FOR EACH ROW WHEN new.a BEGIN "
    "INSERT INTO t VALUES (new.a); UPDATE t SET a = 1; DELETE FROM t; SELECT 1; END",
    "CREATE VIRTUAL TABLE f USING fts5(a, b, tokenize = 'porter')",
    "DROP TRIGGER IF EXISTS main.tr",
    "ALTER TABLE t ADD COLUMN c INT CHECK (c IN (SELECT 1))",
    "ALTER TABLE t ADD CONSTRAINT k CHECK (a > 0) ON CONFLICT ABORT",
    "ALTER TABLE t ALTER COLUMN c SET NOT NULL",
    "ALTER TABLE t RENAME COLUMN a TO b",
    "BEGIN EXCLUSIVE TRANSACTION",
    "COMMIT",
    "END",
    "ROLLBACK TO SAVEPOINT s",
    "SAVEPOINT s",
    "RELEASE s",
    "PRAGMA main.journal_mode = WAL",
    "PRAGMA table_info(t)",
    "ATTACH DATABASE 'a.db' AS aux KEY 'k'",
    "DETACH aux",
    "VACUUM main INTO 'f.db'",
    "ANALYZE s.t",
    "REINDEX",
    "EXPLAIN QUERY PLAN SELECT * FROM t",
    "",
    ";",
};

// Derived from the parsed kind, to be set against a classifier that gets only the text. EXPLAIN
// counts as a read whatever it wraps. The default takes in every kind not listed, so besides
// CREATE, DROP and ALTER it covers ATTACH, DETACH, VACUUM, ANALYZE and REINDEX in the corpus; a
// new kind lands there without a warning.
StatementClass expected_class(const ParsedStatement& s) {
  using K = ParsedStatement::Kind;
  switch (s.kind()) {
    case K::Empty: return StatementClass::Empty;
    case K::Select:
    case K::Explain: return StatementClass::Read;
    case K::Insert:
    case K::Update:
    case K::Delete: return StatementClass::Write;
    case K::Begin:
    case K::Commit:
    case K::Rollback:
    case K::Savepoint:
    case K::Release: return StatementClass::TransactionControl;
    case K::Pragma: return StatementClass::Pragma;
    default: return StatementClass::SchemaChange;
  }
}

TEST(GrammarRoundTrip, CopiesCompareEqualAndClassesAgree) {
  for (std::string_view sql : kCorpus) {
    auto parsed = parser::parse_next_statement(sql, 0, Limits());
    ASSERT_TRUE(parsed) << sql << ": " << parsed.error().message();

    const Ast ast_copy = parsed->ast;
    const ParsedStatement statement_copy = parsed->statement;
    // Each statement is passed with its own arena, so the copy is read through the copied arena
    // and not through the original.
    EXPECT_TRUE(same_statement(parsed->ast, parsed->statement, ast_copy, statement_copy)) << sql;
    EXPECT_EQ(compact_rendering(ast_copy, statement_copy),
              compact_rendering(parsed->ast, parsed->statement))
        << sql;

    auto again = parser::parse_next_statement(sql, 0, Limits());
    ASSERT_TRUE(again);
    EXPECT_TRUE(same_statement(parsed->ast, parsed->statement, again->ast, again->statement)) << sql;

    EXPECT_EQ(parser::classify_statement(sql), expected_class(parsed->statement)) << sql;
  }
}

TEST(GrammarRoundTrip, AReusedArenaGivesTheSameTree) {
  // One arena travels through the whole corpus: it is moved into the parser and taken back from
  // the result. Every statement after the first thus meets an arena that has held another tree,
  // and leftovers of that tree must not show in the new one.
  Ast arena;
  for (std::string_view sql : kCorpus) {
    auto fresh = parser::parse_next_statement(sql, 0, Limits());
    auto reused = parser::parse_next_statement_into(sql, 0, Limits(), std::move(arena));
    ASSERT_TRUE(fresh && reused) << sql;
    EXPECT_TRUE(same_statement(fresh->ast, fresh->statement, reused->ast, reused->statement)) << sql;
    // Has to come after the comparison, which still reads `reused->ast`. If a parse fails, the
    // ASSERT above leaves the test, so the moved-from arena isn't used again.
    arena = std::move(reused->ast);
  }
}

// The leading space moves each token by one, so SELECT starts at 1 instead of 0. same_statement
// takes positions into account and compact_rendering doesn't; to compare trees from texts laid out
// differently, use the rendering.
TEST(GrammarRoundTrip, APositionShiftMakesTreesUnequal) {
  const std::string_view sql = "SELECT a FROM t";
  auto at_zero = parser::parse_next_statement(sql, 0, Limits());
  auto shifted = parser::parse_next_statement(" SELECT a FROM t", 0, Limits());
  ASSERT_TRUE(at_zero && shifted);
  EXPECT_FALSE(same_statement(at_zero->ast, at_zero->statement, shifted->ast, shifted->statement));
  EXPECT_EQ(compact_rendering(at_zero->ast, at_zero->statement),
            compact_rendering(shifted->ast, shifted->statement));
}

TEST(GrammarRoundTrip, AScriptParsesStatementByStatement) {
  std::string script;
  for (std::string_view sql : kCorpus) script += std::string(sql) + ";\n";
  std::size_t offset = 0;
  std::size_t statements = 0;
  // Each parse starts where the last one ended. The line feed after a ";" is skipped as leading
  // space of the next statement, so only the very last one remains to be parsed alone.
  while (offset < script.size()) {
    auto parsed = parser::parse_next_statement(script, offset, Limits());
    ASSERT_TRUE(parsed) << script.substr(offset, 60) << ": " << parsed.error().message();
    // Guards the loop: if `next` didn't move forward, the same offset would be parsed forever.
    ASSERT_GT(parsed->next, offset);
    offset = parsed->next;
    ++statements;
  }
  // One statement per entry, plus the second empty statement of the entry
  // ";" and the trailing line feed, which is an empty statement of its own.
  EXPECT_EQ(statements, std::size(kCorpus) + 2);
}

}  // namespace
}  // namespace qv::sql
