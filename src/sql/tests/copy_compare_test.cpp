/*
 * Checks that parsed statements and the arenas behind them can be copied deeply and compared by
 * content. Texts from a wide corpus are parsed, copied and parsed again, and must come out equal;
 * altering a copy must then leave its source untouched. Further tests look at the parts beneath:
 * fields that make statements differ, name numbering in a copied arena, equality in spite of a
 * different past, and the literal and box types.
 */
#include "sql/copy_compare.h"

#include <gtest/gtest.h>

#include "sql/parser.h"

namespace qv::sql {
namespace {

// A failed parse is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then receives an empty StatementParse and goes on. The error is read only on
// the failing branch, where there is one.
StatementParse parse(std::string_view sql, std::uint64_t at = 0) {
  auto parsed = parser::parse_next_statement(sql, at, Limits());
  EXPECT_TRUE(parsed.has_value()) << sql << ": " << (parsed ? "" : parsed.error().message());
  return parsed ? std::move(*parsed) : StatementParse{};
}

// Statements of every kind, with the constructs that own nested records.
constexpr std::string_view kCorpus[] = {
    "SELECT 1",
    "SELECT DISTINCT a AS x, t.*, count(*) FILTER (WHERE b > 0) OVER w FROM t AS u JOIN v USING (id) "
    "WHERE a IN (1, 2) AND b BETWEEN 1 AND 2 GROUP BY a HAVING sum(b) > 1 WINDOW w AS (ORDER BY a) "
    "ORDER BY 1 DESC NULLS LAST LIMIT 5 OFFSET 2",
    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT * FROM c",
    "VALUES (1, 'a'), (2, x'00ff')",
    "SELECT CASE a WHEN 1 THEN 'one' ELSE NULL END, CAST(b AS INTEGER), a COLLATE nocase, "
    "EXISTS (SELECT 1), (SELECT 2), (1, 2) = (3, 4), ?, :p, a <-> b, x NOT LIKE 'a%' ESCAPE '!'",
    "SELECT * FROM (a JOIN b ON a.x = b.y) LEFT JOIN c AS s INDEXED BY i, (SELECT 1) q",
    "INSERT OR REPLACE INTO main.t (a, b) VALUES (1, 2) ON CONFLICT (a) DO UPDATE SET b = excluded.b "
    "WHERE b > 0 RETURNING *",
    "REPLACE INTO t DEFAULT VALUES",
    "UPDATE OR IGNORE t SET (a, b) = (1, 2), c = 3 FROM u WHERE t.id = u.id RETURNING a",
    "DELETE FROM t WHERE a = 1 RETURNING b",
    "CREATE TEMP TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "a TEXT NOT NULL DEFAULT 'x' COLLATE nocase CHECK (length(a) > 0), "
    "b REFERENCES p (x) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED, "
    "c AS (a || 'x') STORED, UNIQUE (a, b) ON CONFLICT ABORT, FOREIGN KEY (b) REFERENCES p) WITHOUT ROWID",
    "CREATE TABLE t2 AS SELECT 1",
    "CREATE UNIQUE INDEX i ON t (a COLLATE binary DESC, b) WHERE a > 0",
    "CREATE VIEW v (x) AS SELECT a FROM t",
    "CREATE TRIGGER tr AFTER UPDATE OF a ON t FOR EACH ROW WHEN new.a > 0 BEGIN "
    "INSERT INTO log VALUES (new.a); DELETE FROM q; END",
    "CREATE VIRTUAL TABLE f USING fts5 (a, b, tokenize = 'porter')",
    "DROP TABLE IF EXISTS main.t",
    "ALTER TABLE t ADD COLUMN z INTEGER DEFAULT 0",
    "ALTER TABLE t RENAME COLUMN a TO b",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK TO s",
    "SAVEPOINT s",
    "RELEASE s",
    "PRAGMA main.cache_size = -2000",
    "ATTACH 'file.db' AS other",
    "DETACH other",
    "VACUUM INTO 'copy.db'",
    "ANALYZE main.t",
    "REINDEX t",
    "EXPLAIN QUERY PLAN INSERT INTO t SELECT * FROM u",
    "",
};

TEST(CopyCompare, DeepCopiesAreEqualAndIndependent) {
  for (std::string_view sql : kCorpus) {
    const StatementParse original = parse(sql);
    StatementParse copy = original;
    // Each statement is passed together with its own arena, and both sides are compared as such
    // pairs.
    EXPECT_TRUE(same_statement(copy.ast, copy.statement, original.ast, original.statement)) << sql;
    EXPECT_EQ(copy.parameters, original.parameters) << sql;
    // Reparsing the same text gives an equal tree, whatever the hash keys.
    const StatementParse again = parse(sql);
    EXPECT_TRUE(same_statement(again.ast, again.statement, original.ast, original.statement)) << sql;
    // Changing the copy leaves the original alone.
    copy.ast.intern_bytes("a name no statement here uses", Quote::Bare, 0, 0);
    // The interned name occurs nowhere in the corpus, so it is a new entry and the arenas must
    // differ.
    EXPECT_FALSE(copy.ast == original.ast) << sql;
  }
}

TEST(CopyCompare, StatementsDifferWhereTheirFieldsDo) {
  // Same shape, different literal text: numbers stay text.
  EXPECT_FALSE(parse("SELECT 1").ast == parse("SELECT 01").ast);
  // The two numbers have equal value, but the literal keeps the text as written, and that is what
  // is compared.
  EXPECT_FALSE(parse("SELECT 1.0").ast == parse("SELECT 1.00").ast);
  // The same statement at another position differs through its spans.
  EXPECT_FALSE(parse("SELECT 1").ast == parse(" SELECT 1").ast);
  // Statement records compare their own fields too.
  const StatementParse explain = parse("EXPLAIN SELECT 1");
  // Here the statement records are compared without their arenas, so the difference has to lie in
  // the EXPLAIN record itself.
  const StatementParse plan = parse("EXPLAIN QUERY PLAN SELECT 1");
  EXPECT_FALSE(explain.statement == plan.statement);
  const StatementParse begin = parse("BEGIN");
  const StatementParse deferred = parse("BEGIN DEFERRED");
  EXPECT_FALSE(begin.statement == deferred.statement);  // absent never equals present
  // Trigger bodies compare statement by statement.
  StatementParse trigger = parse("CREATE TRIGGER tr AFTER DELETE ON t BEGIN DELETE FROM a; DELETE FROM b; END");
  // This pointer leads into trigger, not into a copy. That lets the last check of the test see
  // whether shortening the other statement's body reached back into this one.
  auto* body = trigger.statement.as<ParsedStatement::CreateTrigger>();
  ASSERT_NE(body, nullptr);
  ASSERT_EQ(body->body.size(), 2U);
  StatementParse shorter = trigger;
  shorter.statement.as<ParsedStatement::CreateTrigger>()->body.pop_back();
  EXPECT_FALSE(shorter.statement == trigger.statement);
  EXPECT_EQ(body->body.size(), 2U);
}

TEST(CopyCompare, ArenaCopiesInternLikeTheirSource) {
  Ast source;
  // Names are numbered in the order they first come in, so n0 gets 0 and n39 gets 39.
  for (int i = 0; i < 40; ++i) source.intern_bytes("n" + std::to_string(i), Quote::Bare, 0, 0);
  Ast copy = source;
  EXPECT_EQ(copy.keys(), source.keys());
  EXPECT_EQ(copy.filed(), source.filed());
  for (int i = 0; i < 40; ++i) {
    // The copy must find the names it took over instead of filing them again. The position given
    // now is 1, 1 rather than 0, 0, and the number still depends on the name alone.
    EXPECT_EQ(copy.intern_bytes("n" + std::to_string(i), Quote::Bare, 1, 1), NameId(static_cast<std::uint32_t>(i)));
  }
  // A name new to both must get the same number in each. Adding it to both also keeps the two
  // arenas equal for the final check.
  EXPECT_EQ(copy.intern_bytes("new", Quote::Bare, 0, 0), source.intern_bytes("new", Quote::Bare, 0, 0));
  EXPECT_EQ(copy, source);
}

TEST(CopyCompare, ArenaEqualityIgnoresHistory) {
  // One arena cleared and refilled (spare pool and name index differ) equals a fresh one.
  Ast reused;
  for (int i = 0; i < 30; ++i) reused.intern_bytes("old" + std::to_string(i) + std::string(30, 'o'), Quote::Bare, 0, 0);
  reused.clear();
  Ast fresh;
  // Both arenas get the same entries in the same order, so what still differs is left over from
  // the earlier use.
  for (Ast* ast : {&reused, &fresh}) {
    ast->intern_bytes("a", Quote::Bare, 0, 1);
    ast->add_expr(Literal::with_bytes(Literal::Kind::Integer, "1"), 0, 1);
    ast->add_core(SelectCore{});
  }
  // Proves that the two really have different pasts; otherwise the equality below would show
  // nothing.
  EXPECT_NE(reused.spare_count(), fresh.spare_count());
  EXPECT_EQ(reused, fresh);
  fresh.add_window(Window{});
  EXPECT_FALSE(reused == fresh);
}

TEST(CopyCompare, LiteralsAndBoxes) {
  EXPECT_EQ(Literal::null(), Literal::null());
  EXPECT_NE(Literal::of_boolean(true), Literal::of_boolean(false));
  // The kind counts as well as the text: "1" as an integer is not "1" as a float.
  EXPECT_NE(Literal::with_bytes(Literal::Kind::Integer, "1"), Literal::with_bytes(Literal::Kind::Float, "1"));
  EXPECT_NE(Literal::with_bytes(Literal::Kind::String, "a"), Literal::with_bytes(Literal::Kind::String, "b"));
  EXPECT_EQ(Literal::of_kind(Literal::Kind::CurrentDate), Literal::of_kind(Literal::Kind::CurrentDate));

  // Copying a box copies the value inside, so writing 4 through the copy leaves 3 in full. Two
  // empty boxes are equal, and an empty one differs from one that holds a value.
  Box<int> full(3);
  Box<int> copy = full;
  *copy = 4;
  EXPECT_EQ(*full, 3);
  EXPECT_FALSE(full == copy);
  Box<int> moved = std::move(copy);
  EXPECT_TRUE(Box<int>() == Box<int>());
  EXPECT_FALSE(Box<int>() == moved);
}

}  // namespace
}  // namespace qv::sql
