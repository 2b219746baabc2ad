// Scripts of literal INSERTs compared with SQLite: the statements that share
// one compiled form across their literals must store exactly what each text
// stores on its own (type and value, into every affinity), fail with the
// same text at the same statement, keep the same rows and count the same
// changes, also when the schema changes between two texts of one shape.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/limits.h"
#include "base/testing/sqlite_oracle.h"
#include "engine/plan_cache.h"
#include "engine/state.h"
#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

// This engine beside SQLite, and a third database of this engine whose plan
// cache steps aside, so that every statement takes the ordinary road (parsed
// whole, compiled afresh): what the lifted road must match byte for byte,
// error offsets included.
struct Trio {
  EnginePair pair = EnginePair(*connect::Database::open(":memory:"));
  connect::Database plain = *connect::Database::open(":memory:");
  connect::Connection plain_connection = plain.connect();
  Trio() { plain.state().settings().levers = PlanCache::kBypassLever; }
};

std::string described(const Result<void>& run) {
  if (run) return "ran";
  const ErrorContext* context = run.error().context_ptr();
  return std::to_string(run.error().extended_code) + " " + run.error().to_string() +
         (context && context->sql_offset ? "" : " (no offset)");
}

// Runs the script on all three as a script: ours and the ordinary road end
// the same (code, text, offset); SQLite too, by code and text (its offsets
// count from the script's start, ours from the failing statement's).
::testing::AssertionResult same_script(Trio& trio, const std::string& script) {
  const oracle::Status theirs = trio.pair.sqlite.execute(script);
  Result<void> mine = trio.pair.connection.execute_batch(script);
  Result<void> plain = trio.plain_connection.execute_batch(script);
  if (described(mine) != described(plain))
    return ::testing::AssertionFailure() << script << ": ours " << described(mine) << ", the ordinary road "
                                         << described(plain);
  if (theirs.ok() != mine.has_value() ||
      (!mine && ((mine.error().extended_code & 0xFF) != theirs.code || mine.error().message() != theirs.message)))
    return ::testing::AssertionFailure() << script << ": ours " << described(mine) << ", SQLite " << theirs;
  return ::testing::AssertionSuccess();
}

// The same query on ours and on the ordinary road, compared row by row.
::testing::AssertionResult same_as_plain(Trio& trio, const std::string& sql) {
  Result<Outcome> mine = trio.pair.connection.query(sql);
  Result<Outcome> plain = trio.plain_connection.query(sql);
  if (!mine || !plain) return ::testing::AssertionFailure() << sql << " failed";
  return oracle::same_rows_in_order(testing::cells_of(mine->rows), testing::cells_of(plain->rows));
}

// The counters SQLite keeps for the connection, as both answer them.
::testing::AssertionResult same_counters(Trio& trio) {
  const std::string counters = "SELECT changes(), total_changes(), last_insert_rowid()";
  if (::testing::AssertionResult plain = same_as_plain(trio, counters); !plain) return plain;
  return trio.pair.same(counters);
}

constexpr const char* kEveryAffinity = "CREATE TABLE t(i INTEGER, r REAL, x TEXT, n NUMERIC, b BLOB, a)";
constexpr const char* kReadBack =
    "SELECT rowid, i, typeof(i), r, typeof(r), x, typeof(x), n, typeof(n), b, typeof(b), a, typeof(a) FROM t "
    "ORDER BY rowid";

// Every literal form (and edge) a VALUES row may hold.
const std::vector<std::string>& literal_forms() {
  static const std::vector<std::string> forms = {
      "0", "-0", "+5", "- 5", "-  7", "1", "-1", "00012", "1.0", ".5", "5.", "-0.0", "1e5", "1E-3", "-2.5e+3",
      "1e400", "-1e400", "0x10", "0X7fffffffffffffff", "0x7FFFFFFFFFFFFFFF", "0xFFFFFFFFFFFFFFFF", "-0x10",
      "9223372036854775807", "-9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551616", "99999999999999999999", "123456789012345678",
      "1234567890123456789", "''", "'it''s'", "''''", "'1e5'", "'12'", "' 12 '", "'12abc'", "'0x10'", "'-0'",
      "'3.0'", "'héllo'", "X''", "x'00ff'", "X'41'", "NULL", "null", "TRUE", "false", "1_000", "'a' || 'b'",
      "(7)", "-'3'", "CAST('9' AS INTEGER)",
  };
  return forms;
}

std::string row_of(const std::string& literal) {
  std::string row = "(";
  for (int k = 0; k < 6; ++k) row += (k ? ", " : "") + literal;
  return row + ")";
}

TEST(LiteralScriptDifferential, EveryLiteralFormIntoEveryAffinity) {
  Trio trio;
  EnginePair& pair = trio.pair;
  ASSERT_TRUE(same_script(trio, kEveryAffinity));
  // Each form twice, so that the second text finds the compiled form of the
  // first; then as one script, so that every text of a shape but the first does.
  for (const std::string& literal : literal_forms())
    for (int twice = 0; twice < 2; ++twice) {
      EXPECT_TRUE(same_script(trio, "INSERT INTO t VALUES" + row_of(literal) + ";")) << literal;
      EXPECT_TRUE(same_counters(trio)) << literal;
    }
  std::string script;
  for (const std::string& literal : literal_forms()) script += "INSERT INTO t VALUES " + row_of(literal) + ";\n";
  EXPECT_TRUE(same_script(trio, script));
  EXPECT_TRUE(same_counters(trio));
  // Numbers and strings are lifted: their texts of one shape compile once.
  const std::uint64_t compiles = pair.ours.state().plans().compile_count();
  std::string lifted;
  for (const char* literal : {"1", "-0", "1e400", "'it''s'", "0x10", "9223372036854775808", "- 5", "''"})
    lifted += std::string("INSERT INTO t(n, a) VALUES(") + literal + ", " + literal + ");";
  EXPECT_TRUE(same_script(trio, lifted));
  EXPECT_EQ(pair.ours.state().plans().compile_count(), compiles + 1) << "one compile for the shape";
  // Mixed literals in one row, and rows of two and three in one statement.
  std::string mixed;
  const std::vector<std::string>& forms = literal_forms();
  for (std::size_t k = 0; k + 6 <= forms.size(); k += 3) {
    mixed += "INSERT INTO t VALUES(" + forms[k] + "," + forms[k + 1] + "," + forms[k + 2] + "," + forms[k + 3] + "," +
             forms[k + 4] + "," + forms[k + 5] + ");";
    mixed += "INSERT INTO t VALUES" + row_of(forms[k]) + "," + row_of(forms[k + 4]) + ";";
    mixed += "INSERT INTO t VALUES" + row_of(forms[k + 1]) + "," + row_of(forms[k + 2]) + "," + row_of(forms[k + 5]) +
             ";";
  }
  EXPECT_TRUE(same_script(trio, mixed));
  EXPECT_TRUE(same_counters(trio));
  EXPECT_TRUE(pair.same(kReadBack));
  // The same texts through a query each.
  for (const std::string& literal : literal_forms())
    EXPECT_TRUE(pair.same("INSERT INTO t(a, x, r) VALUES(" + literal + ", " + literal + ", " + literal + ")"))
        << literal;
  EXPECT_TRUE(pair.same(kReadBack));
}

TEST(LiteralScriptDifferential, TextsOfOneShapeAcrossSchemaChanges) {
  Trio trio;
  EnginePair& pair = trio.pair;
  const char* scripts[] = {
      "CREATE TABLE s(a INTEGER, b TEXT); INSERT INTO s VALUES(1, 2); INSERT INTO s VALUES('3', 4.0);",
      // Another table under the same name, other affinities: the shape must compile again.
      "DROP TABLE s; CREATE TABLE s(a TEXT, b INTEGER); INSERT INTO s VALUES(1, '2'); INSERT INTO s VALUES('3', 4.0);",
      // A column more: the same text no longer fits.
      "ALTER TABLE s ADD COLUMN c DEFAULT 9; INSERT INTO s VALUES(5, '6');",
      "INSERT INTO s VALUES(5, '6', 7); INSERT INTO s(a, b) VALUES(8, '9');",
      // A trigger now counts in total_changes, not in changes.
      "CREATE TABLE log(n); CREATE TRIGGER s_in AFTER INSERT ON s BEGIN INSERT INTO log VALUES(new.a); END;"
      "INSERT INTO s VALUES(10, '11', 12); INSERT INTO s VALUES(13, '14', 15);",
      // A view with an INSTEAD OF trigger takes the rows.
      "CREATE VIEW v AS SELECT a, b FROM s; CREATE TRIGGER v_in INSTEAD OF INSERT ON v BEGIN "
      "INSERT INTO s VALUES(new.a, new.b, 'view'); END; INSERT INTO v VALUES(16, '17'); INSERT INTO v VALUES(18, 19);",
      // The table gone, then back without the trigger.
      "DROP TABLE s; INSERT INTO s VALUES(20, '21', 22);",
      "CREATE TABLE s(a, b, c); INSERT INTO s VALUES(20, '21', 22);",
  };
  for (const char* script : scripts) {
    EXPECT_TRUE(same_script(trio, script)) << script;
    EXPECT_TRUE(same_counters(trio)) << script;
    EXPECT_TRUE(pair.same("SELECT rowid, a, typeof(a), b, typeof(b), c, typeof(c) FROM s ORDER BY rowid")) << script;
  }
  EXPECT_TRUE(pair.same("SELECT rowid, n, typeof(n) FROM log ORDER BY rowid"));
}

TEST(LiteralScriptDifferential, AFailingStatementStopsTheScript) {
  const char* scripts[] = {
      "INSERT INTO u VALUES(1, 'a'); INSERT INTO u VALUES(1, 'b'); INSERT INTO u VALUES(2, 'c');",
      "INSERT INTO u VALUES(3, 'd'); INSERT INTO u VALUES(4, 'e' 'f'); INSERT INTO u VALUES(5, 'g');",
      "INSERT INTO u VALUES(6, 'h'); INSERT INTO u VALUES(7, 'i', 8); INSERT INTO u VALUES(9, 'j');",
      "INSERT INTO u VALUES(10, 'k'); INSERT INTO nowhere VALUES(11, 'l'); INSERT INTO u VALUES(12, 'm');",
      "INSERT INTO u VALUES(13, 'n'); INSERT INTO u VALUES(0x1FFFFFFFFFFFFFFFF, 'o'); INSERT INTO u VALUES(14, 'p');",
      "INSERT INTO u VALUES(15, NULL); INSERT INTO u VALUES(16, 'q'); INSERT INTO u VALUES(17, 'q');",
      "INSERT INTO u VALUES(18, 'r'); INSERT INTO u VALUES(19, 's') ; INSERT INTO u VALUES(20, 't' ;",
      "INSERT INTO u /* a comment */ VALUES(21, 'u' -- to the end\n); INSERT INTO u VALUES(?, 'v');",
      "INSERT INTO u VALUES(22, 'w'); INSERT INTO u VALUES(23, 'x') RETURNING id; INSERT INTO u VALUES(24, 'y'), (24, 'z');",
      "BEGIN; INSERT INTO u VALUES(25, 'aa'); INSERT INTO u VALUES(25, 'ab'); INSERT INTO u VALUES(26, 'ac');",
      "INSERT INTO u VALUES(27, 'ad'); COMMIT;",
      "INSERT OR REPLACE INTO u VALUES(1, 'ae'); REPLACE INTO u VALUES(2, 'af'); INSERT OR IGNORE INTO u VALUES(1, 'ag');",
      "INSERT INTO u VALUES(28, 'ah'); INSERT INTO u VALUES(29, 'ai'); SELECT * FROM nowhere; INSERT INTO u VALUES(30, 'aj');",
  };
  Trio trio;
  EnginePair& pair = trio.pair;
  ASSERT_TRUE(same_script(trio, "CREATE TABLE u(id INTEGER PRIMARY KEY, note TEXT UNIQUE)"));
  for (const char* script : scripts) {
    EXPECT_TRUE(same_script(trio, script)) << script;
    EXPECT_TRUE(same_counters(trio)) << script;
    EXPECT_TRUE(pair.same("SELECT id, note, typeof(note) FROM u ORDER BY id")) << script;
  }
}

// A statement that meets a constraint part-way, under each conflict clause,
// in autocommit and inside BEGIN: what it keeps of its own rows (FAIL the
// rows before the conflict, ABORT none, ROLLBACK none of the transaction's),
// what the statements before it keep, and the counters after it.
TEST(LiteralScriptDifferential, AConflictPartWayUnderEachClause) {
  const char* schema =
      "CREATE TABLE c(id INTEGER PRIMARY KEY, v TEXT UNIQUE, n INTEGER NOT NULL, k CHECK(k >= 0));"
      "INSERT INTO c VALUES(1, 'a', 1, 1), (2, 'b', 2, 2);";
  // Each conflict part-way through the statement's rows: a taken key, a
  // taken unique text, a NULL into NOT NULL, a failed CHECK.
  const char* conflicting[] = {
      "INSERT OR %s INTO c VALUES(10, 'j', 10, 10), (1, 'k', 11, 11), (12, 'l', 12, 12);",
      "INSERT OR %s INTO c VALUES(20, 'x', 20, 20), (21, 'a', 21, 21), (22, 'y', 22, 22);",
      "INSERT OR %s INTO c VALUES(30, 'p', 30, 30), (31, 'q', NULL, 31), (32, 'r', 32, 32);",
      "INSERT OR %s INTO c VALUES(40, 's', 40, 40), (41, 't', 41, -1), (42, 'u', 42, 42);",
      "UPDATE OR %s c SET v = 'b' WHERE id >= 1;",
      "INSERT OR %s INTO c VALUES(2, 'z', 50, 50);",
  };
  for (const char* clause : {"ROLLBACK", "ABORT", "FAIL", "IGNORE", "REPLACE"})
    for (const char* statement : conflicting)
      for (const bool inside : {false, true}) {
        Trio trio;
        EnginePair& pair = trio.pair;
        ASSERT_TRUE(same_script(trio, schema));
        std::string conflict = statement;
        conflict.replace(conflict.find("%s"), 2, clause);
        const std::string script = std::string(inside ? "BEGIN; " : "") + "INSERT INTO c VALUES(5, 'e', 5, 5); " +
                                   conflict + " INSERT INTO c VALUES(6, 'f', 6, 6);";
        EXPECT_TRUE(same_script(trio, script)) << script;
        EXPECT_TRUE(same_counters(trio)) << script;
        // Whatever transaction is still open ends as SQLite's does.
        EXPECT_TRUE(same_script(trio, "COMMIT")) << script;
        EXPECT_TRUE(same_script(trio, "INSERT INTO c VALUES(7, 'g', 7, 7);")) << script;
        EXPECT_TRUE(same_counters(trio)) << script;
        EXPECT_TRUE(pair.same("SELECT id, v, n, k FROM c ORDER BY id")) << script;
        EXPECT_TRUE(same_as_plain(trio, "SELECT id, v, n, k FROM c ORDER BY id")) << script;
      }
}

// One script's INSERTs of literals run one after another through the same
// parameters: each starts afresh whatever the one before bound or read
// (another table, another width, the counters of the run before it).
TEST(LiteralScriptDifferential, EachStatementOfAScriptStartsAfresh) {
  Trio trio;
  EnginePair& pair = trio.pair;
  ASSERT_TRUE(same_script(trio, "CREATE TABLE w3(a, b TEXT, c REAL); CREATE TABLE w2(a INTEGER PRIMARY KEY, b)"));
  const char* scripts[] = {
      ("INSERT INTO w3 VALUES(1, 'one', 1.5); INSERT INTO w2 VALUES(7, last_insert_rowid());"
       "INSERT INTO w3 VALUES(changes(), 'two', total_changes()); INSERT INTO w2 VALUES(8, 'x');"),
      ("INSERT INTO w3 VALUES(2, 3, 4), (5, 6, 7); INSERT INTO w2 VALUES(9, changes());"
       "INSERT INTO w3 VALUES('8', NULL, '9.0'); INSERT INTO w2 VALUES(9, 'taken'); INSERT INTO w3 VALUES(0, 0, 0);"),
      ("INSERT INTO w2 VALUES(10, -1); INSERT INTO w3 VALUES(last_insert_rowid(), 'après', 1e3);"
       "INSERT INTO w2 VALUES(11, (SELECT count(*) FROM w3)); INSERT INTO w3 VALUES(12, '', -0.0);"),
  };
  for (const char* script : scripts) {
    EXPECT_TRUE(same_script(trio, script)) << script;
    EXPECT_TRUE(same_counters(trio)) << script;
  }
  EXPECT_TRUE(pair.same("SELECT rowid, a, typeof(a), b, typeof(b), c, typeof(c) FROM w3 ORDER BY rowid"));
  EXPECT_TRUE(pair.same("SELECT a, b, typeof(b) FROM w2 ORDER BY a"));
}

// Prepared one at a time, a text of literals shares the compiled form of its
// shape and still has no parameters of its own.
TEST(LiteralScriptDifferential, PreparedTextsOfLiterals) {
  Trio trio;
  EnginePair& pair = trio.pair;
  ASSERT_TRUE(same_script(trio, kEveryAffinity));
  auto prepared_same = [&](const std::string& sql) -> ::testing::AssertionResult {
    const oracle::QueryResult theirs = pair.sqlite.query(sql);
    Result<connect::Statement> mine = pair.connection.prepare(sql);
    std::string failure;
    if (!mine) {
      failure = mine.error().message();
    } else if (Result<bool> stepped = mine->step(); !stepped) {
      failure = stepped.error().message();
    } else if (mine->parameter_count() != 0 || mine->sql() != sql || mine->column_count() != 0) {
      return ::testing::AssertionFailure() << sql << ": the statement shows its lifted form";
    }
    if (failure != theirs.status.message)
      return ::testing::AssertionFailure() << sql << ": ours '" << failure << "', SQLite " << theirs.status;
    return pair.same("SELECT changes(), total_changes(), last_insert_rowid()");
  };
  for (const std::string& literal : literal_forms()) {
    EXPECT_TRUE(prepared_same("INSERT INTO t VALUES" + row_of(literal))) << literal;
    EXPECT_TRUE(prepared_same("INSERT INTO t(b, a) VALUES(" + literal + ", 'k'), (1, " + literal + ")")) << literal;
  }
  const std::uint64_t compiles = pair.ours.state().plans().compile_count();
  for (const char* sql : {"INSERT INTO t(i, x) VALUES(1, 'one')", "INSERT INTO t(i, x) VALUES(-2.5, 'two')"})
    EXPECT_TRUE(prepared_same(sql));
  EXPECT_EQ(pair.ours.state().plans().compile_count(), compiles + 1) << "one compile for the shape";
  EXPECT_TRUE(prepared_same("INSERT INTO t VALUES(1, 2)"));
  EXPECT_TRUE(prepared_same("INSERT INTO nowhere VALUES(1, 2)"));
  EXPECT_TRUE(pair.same(kReadBack));

  // Binding one of the lifted places is refused: the text has none.
  Result<connect::Statement> kept = pair.connection.prepare("INSERT INTO t(i, x) VALUES(41, '42')");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->bind(1, Value::integer(5)));
  // The schema changes under the prepared statement: it runs as its own text bound again.
  ASSERT_TRUE(same_script(trio, "DROP TABLE t; CREATE TABLE t(x TEXT, i INTEGER)"));
  ASSERT_TRUE(kept->step());
  ASSERT_TRUE(pair.sqlite.execute("INSERT INTO t(i, x) VALUES(41, '42')").ok());
  kept->reset();
  ASSERT_TRUE(kept->step());
  ASSERT_TRUE(pair.sqlite.execute("INSERT INTO t(i, x) VALUES(41, '42')").ok());
  EXPECT_TRUE(pair.same("SELECT changes(), total_changes(), last_insert_rowid()"));
  EXPECT_TRUE(pair.same("SELECT rowid, x, typeof(x), i, typeof(i) FROM t ORDER BY rowid"));
}

// The limits the parser puts on a text and its literals hold on the lifted
// road too. SQLite names the SQL length failure in other words ("statement
// too long"): there the ordinary road is the reference.
TEST(LiteralScriptDifferential, LimitsTheParserEnforces) {
  Trio trio;
  auto set_limit = [&](Limit limit, oracle::Limit theirs, std::int64_t value) {
    trio.pair.sqlite.set_limit(theirs, static_cast<int>(value));
    trio.pair.ours.set_limit(limit, value);
    trio.plain.set_limit(limit, value);
  };
  ASSERT_TRUE(same_script(trio, "CREATE TABLE w(a, b)"));
  const std::string fits(40, 'f');
  const std::string too_long(41, 'g');
  ASSERT_TRUE(same_script(trio, "INSERT INTO w VALUES('" + too_long + "', 1);"));
  set_limit(Limit::Length, oracle::Limit::Length, 64);
  EXPECT_TRUE(same_script(trio, "INSERT INTO w VALUES('" + fits + "', 2); INSERT INTO w VALUES('" + fits + "', 3);"));
  set_limit(Limit::Length, oracle::Limit::Length, 40);
  EXPECT_TRUE(same_script(trio, "INSERT INTO w VALUES('" + too_long + "', 4); INSERT INTO w VALUES(5, 5);"));
  set_limit(Limit::Length, oracle::Limit::Length, 1000000);
  set_limit(Limit::VariableNumber, oracle::Limit::VariableNumber, 1);
  EXPECT_TRUE(same_script(trio, "INSERT INTO w VALUES('x', 6); INSERT INTO w VALUES('y', 7);"));
  set_limit(Limit::SqlLength, oracle::Limit::SqlLength, 60);
  EXPECT_TRUE(same_script(trio, "INSERT INTO w VALUES(8, 8);"));
  const std::string longer = "INSERT INTO w VALUES(9, 9); INSERT INTO w VALUES(10, 10); INSERT INTO w VALUES(11, 11);";
  (void)trio.pair.sqlite.execute(longer);
  const Result<void> mine = trio.pair.connection.execute_batch(longer);
  const Result<void> plain = trio.plain_connection.execute_batch(longer);
  EXPECT_FALSE(mine);
  EXPECT_EQ(described(mine), described(plain));
  EXPECT_TRUE(same_counters(trio));
  EXPECT_TRUE(trio.pair.same("SELECT rowid, a, b FROM w ORDER BY rowid"));
  EXPECT_TRUE(same_as_plain(trio, "SELECT rowid, a, b FROM w ORDER BY rowid"));
}

// Statements other than INSERTs of literals, run again by later scripts:
// one whose text the plan cache holds ends where its parse would end it,
// whatever follows it (blanks, a comment, the script's end, a semicolon in
// a string), and a failure part-way under each conflict clause, in a
// savepoint, inside and outside a transaction, keeps and counts what
// SQLite keeps and counts. A script longer than the SQL length limit is
// refused however much of it the cache holds.
TEST(LiteralScriptDifferential, HeldStatementsEndWhereTheirParseEnds) {
  const char* schema =
      "CREATE TABLE s(id INTEGER PRIMARY KEY, v TEXT UNIQUE, n INTEGER NOT NULL);"
      "CREATE TABLE log(x);"
      "INSERT INTO s VALUES(1, 'a', 1), (2, 'b', 2), (3, 'c', 3);"
      "CREATE TRIGGER tr AFTER UPDATE OF v ON s BEGIN DELETE FROM log WHERE x = 'gone'; INSERT INTO log VALUES(new.v); END;";
  const char* reads = "SELECT count(*), sum(n) FROM s;\n";
  const std::string body = std::string(
                               "UPDATE s SET n = n + 1 WHERE id <= 2;"
                               "UPDATE s SET n = n + 1 WHERE id <= 2 \t;"
                               "UPDATE s SET v = v || ';' WHERE id = 3;"
                               "UPDATE s SET n = n + 1 WHERE id <= 2 /* ; */;"
                               "UPDATE s SET n = n + 1 WHERE id <= 2 -- ;\n;"
                               "DELETE FROM log WHERE x = 'gone';") +
                           reads + "UPDATE s SET n = n + 1 WHERE id <= 2";
  const char* failing = "SAVEPOINT sp; UPDATE s SET n = n + 1 WHERE id <= 2; UPDATE OR %s s SET v = 'dup' WHERE id >= 1;"
                        " ROLLBACK TO sp; UPDATE s SET n = n + 1 WHERE id <= 2; RELEASE sp;";
  for (const char* clause : {"ROLLBACK", "ABORT", "FAIL", "IGNORE", "REPLACE"})
    for (const bool inside : {false, true}) {
      Trio trio;
      ASSERT_TRUE(same_script(trio, schema));
      std::string conflict = failing;
      conflict.replace(conflict.find("%s"), 2, clause);
      const std::string script = std::string(inside ? "BEGIN; " : "") + conflict + body;
      // The first run compiles each text; the later ones find them held.
      for (int run = 0; run < 3; ++run) {
        EXPECT_TRUE(same_script(trio, script)) << script;
        EXPECT_TRUE(same_counters(trio)) << script;
        EXPECT_TRUE(same_script(trio, body)) << script;
        EXPECT_TRUE(same_counters(trio)) << script;
        EXPECT_TRUE(same_script(trio, "COMMIT")) << script;
      }
      EXPECT_TRUE(trio.pair.same("SELECT id, v, n FROM s ORDER BY id")) << script;
      EXPECT_TRUE(trio.pair.same("SELECT rowid, x FROM log ORDER BY rowid")) << script;
      EXPECT_TRUE(same_as_plain(trio, "SELECT id, v, n FROM s ORDER BY id")) << script;
    }
  Trio trio;
  ASSERT_TRUE(same_script(trio, schema));
  const std::string held = "UPDATE s SET n = n + 1 WHERE id = 1;";
  trio.pair.ours.set_limit(Limit::SqlLength, 60);
  trio.plain.set_limit(Limit::SqlLength, 60);
  ASSERT_TRUE(trio.pair.connection.execute_batch(held));
  ASSERT_TRUE(trio.plain_connection.execute_batch(held));
  const Result<void> mine = trio.pair.connection.execute_batch(held + held);
  const Result<void> plain = trio.plain_connection.execute_batch(held + held);
  EXPECT_FALSE(mine);
  EXPECT_EQ(described(mine), described(plain));
  EXPECT_TRUE(same_as_plain(trio, "SELECT id, v, n FROM s ORDER BY id"));
}

}  // namespace
}  // namespace qv::engine
