// SELECT, UPDATE and DELETE texts whose comparison literals are lifted,
// compared with SQLite: every literal form against every affinity (and a
// NOCASE column, the rowid, a partial index) gives SQLite's rows, changes
// and errors through a query, a prepared statement and a script; texts of
// one shape compile once; a lifted text plans as the text as written does;
// and a text whose plan may depend on its values keeps its own form.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/row_compare.h"
#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine/plan_cache.h"
#include "engine/state.h"
#include "engine/statements.h"
#include "engine/tests/engine_pair.h"
#include "sql/lift/where_literals.h"
#include "value/testing/oracle_cell.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

// Runs generated and scripted SQL in this engine and in SQLite side by side, the two halves of an
// EnginePair, and fails where results, counters or error messages part. Columns and literals are
// crossed into texts, load gives both sides the same rows, and the texts then go through
// pair.same, same_when_prepared or a script. A text has to run equally often on both sides, or
// later writes and counters would drift apart. Beyond results, the tests read the plan cache's
// compile count, look up the form a text left there and compare EXPLAIN QUERY PLAN details.
constexpr const char* kSchema[] = {
    "CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, r REAL, x TEXT, n NUMERIC, b BLOB, a, c TEXT COLLATE NOCASE)",
    "INSERT INTO t(i, r, x, n, b, a, c) VALUES (5, 5, '5', 5, 5, 5, 'abc'), ('5', '5.0', 5.0, '5.0', '5', '5', 'ABC')",
    "INSERT INTO t(i, r, x, n, b, a, c) VALUES (-5, -5.5, 'abc', 'abc', x'35', 5.0, 'Abd')",
    "INSERT INTO t(i, r, x, n, b, a, c) VALUES (9223372036854775807, 9.2e18, '9223372036854775808', 0, 'x', 0, '')",
    "UPDATE t SET n = -9223372036854775808, a = -9223372036854775808 WHERE i = 9223372036854775807",
    "INSERT INTO t(i, r, x, n, b, a, c) VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
    "INSERT INTO t(i, r, x, n, b, a, c) VALUES (0, -0.0, '', 1e3, '', 'it''s', 'it''s'), (16, 1000, '0x10', 16, x'', 1000, 'x')",
    "CREATE INDEX ti ON t(i)",
    "CREATE INDEX tx ON t(x)",
    "CREATE INDEX tc ON t(c)",
    "CREATE INDEX tna ON t(n, a)",
};

// id and rowid name the same value here, since id is an INTEGER PRIMARY KEY; both spellings are
// tried because the texts differ.
constexpr const char* kColumns[] = {"id", "i", "r", "x", "n", "b", "a", "c", "rowid"};
// The forms sit on conversion edges: 5 and '5' meet only through a column's affinity,
// 9223372036854775808 is one past the largest 64-bit integer and so becomes a REAL, and 0x10 is
// the integer 16 while '0x10' stays text even against a numeric column. "- 5.5" keeps a space
// between the sign and the number.
constexpr const char* kLiterals[] = {
    "5", "'5'", "5.0", "'5.0'", "-5", "- 5.5", "0", "-0.0", "1e3", "'abc'", "'ABC'", "''", "'it''s'",
    "9223372036854775807", "-9223372036854775808", "9223372036854775808", "0x10", "'0x10'",
};

void load(EnginePair& pair) {
  for (const char* sql : kSchema) ASSERT_TRUE(pair.same(sql)) << sql;
}

// Prepares the text and steps it through: its names and rows beside SQLite's.
::testing::AssertionResult same_when_prepared(EnginePair& pair, const std::string& sql) {
  // SQLite runs the text first, and exactly once, so a write passed to this helper takes effect
  // once on each side.
  const oracle::QueryResult theirs = pair.sqlite.query(sql);
  // An error may come from prepare or from a later step; both end here and pass only if SQLite
  // failed too, with the same message. Rows gathered before a failing step are not compared.
  auto failed_as_theirs = [&](const DbError& mine) {
    if (!theirs.status.ok() && std::string(mine.message()) == theirs.status.message)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << sql << ": ours " << mine.to_string() << ", SQLite " << theirs.status;
  };
  auto statement = pair.connection.prepare(sql);
  if (!statement) return failed_as_theirs(statement.error());
  // Lifting must stay invisible to the caller: the statement reports the text it was given and no
  // parameters, though its compiled form may hold some in place of the literals.
  if (statement->parameter_count() != 0 || statement->sql() != sql)
    return ::testing::AssertionFailure() << sql << ": the statement holds another text or parameters";
  if (theirs.status.ok() && statement->column_names() != theirs.columns)
    return ::testing::AssertionFailure() << sql << ": names differ";
  std::vector<oracle::Row> rows;
  for (;;) {
    auto more = statement->step();
    if (!more) return failed_as_theirs(more.error());
    if (!*more) break;
    oracle::Row row;
    for (std::size_t k = 0; k < statement->column_count(); ++k) row.push_back(oracle::cell_of(*statement->column(k)));
    rows.push_back(std::move(row));
  }
  // Reaching this point means our statement ran to its end, so a failure on SQLite's side is a
  // difference.
  if (!theirs.status.ok()) return ::testing::AssertionFailure() << sql << ": ran, SQLite " << theirs.status;
  return oracle::same_rows_in_order(rows, theirs.rows) << " in " << sql;
}

// Makes 9 columns x 18 literals x 4 forms = 648 texts. The forms put the literal right of =, right
// of <, left of >=, and inside an OR beside two more literals. Those selecting ids end in ORDER BY
// id because rows are compared in order.
std::vector<std::string> comparison_texts() {
  std::vector<std::string> texts;
  for (const char* column : kColumns)
    for (const char* literal : kLiterals) {
      const std::string l = literal;
      const std::string c = column;
      texts.push_back("SELECT id FROM t WHERE " + c + " = " + l + " ORDER BY id");
      texts.push_back("SELECT id, " + c + " FROM t WHERE " + c + " < " + l + " ORDER BY id");
      texts.push_back("SELECT count(*) FROM t WHERE " + l + " >= " + c);
      texts.push_back("SELECT id FROM t WHERE (" + c + " <> " + l + " OR id = 2) AND NOT id > 6 ORDER BY id");
    }
  return texts;
}

TEST(LiftedWhereDifferential, EveryLiteralAgainstEveryAffinity) {
  EnginePair pair = testing::memory_pair();
  load(pair);
  const std::vector<std::string> texts = comparison_texts();
  for (const std::string& sql : texts) {
    EXPECT_TRUE(pair.same(sql));
    EXPECT_TRUE(same_when_prepared(pair, sql));
  }
  // A shape's texts share one compiled form: no compile for them any more.
  const std::uint64_t compiles = pair.ours.state().plans().compile_count();
  // These 18 texts already ran in the loop above, and the count was read after it, so a compile
  // here would show as a higher count.
  for (const char* literal : kLiterals)
    EXPECT_TRUE(pair.same(std::string("SELECT id FROM t WHERE i = ") + literal + " ORDER BY id"));
  EXPECT_EQ(pair.ours.state().plans().compile_count(), compiles);
}

TEST(LiftedWhereDifferential, WritesCountAsWritten) {
  // Road 0 is a query, road 1 a prepared statement and road 2 a script. Each starts from a fresh
  // pair, as the writes below change the rows that later texts find.
  for (int road = 0; road < 3; ++road) {
    SCOPED_TRACE(road);
    EnginePair pair = testing::memory_pair();
    load(pair);
    auto run = [&](const std::string& sql) {
      if (road == 0) return pair.same(sql);
      if (road == 1) return same_when_prepared(pair, sql);
      const oracle::Status theirs = pair.sqlite.execute(sql + ";");
      Result<void> mine = pair.connection.execute_batch(sql + ";");
      // A script hands back no rows, so the outcomes are compared: both ran, or both failed with
      // the same message.
      if (theirs.ok() == mine.has_value() && (mine || mine.error().message() == theirs.message))
        return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << sql << ": ours " << (mine ? "ran" : mine.error().to_string())
                                           << ", SQLite " << theirs;
    };
    // Each literal with the next one, so that no text holds two equal ones.
    constexpr std::size_t kCount = std::size(kLiterals);
    // The index wraps, so the last literal, '0x10', is paired with the first, 5. Writes pile up
    // from one k to the next: the DELETE spares ids up to 3, which keeps the 'abc' and 'ABC' rows
    // for the NOCASE update, and the INSERT at the end adds a row for later rounds.
    for (std::size_t k = 0; k < kCount; ++k) {
      const std::string l = kLiterals[k];
      const std::string m = kLiterals[(k + 1) % kCount];
      for (const std::string& sql :
           {"UPDATE t SET a = " + l + " WHERE i = " + m, "UPDATE t SET n = " + l + ", r = " + m + " WHERE c = 'abc'",
            "UPDATE t SET b = " + l + " WHERE rowid = " + m + " OR x >= 'z'",
            "DELETE FROM t WHERE n = " + l + " AND id > 3", "INSERT INTO t(i, x, c) VALUES (" + l + ", " + m + ", " + l + ")"}) {
        EXPECT_TRUE(run(sql));
        // The counters are compared after each text, so an update that touches the wrong number of
        // rows shows at the text that did it and not only in the final table.
        EXPECT_TRUE(pair.same("SELECT changes(), total_changes(), last_insert_rowid()")) << sql;
      }
    }
    // typeof tells apart values that compare equal, such as 5 and 5.0, so a literal stored in
    // another storage class is caught.
    EXPECT_TRUE(pair.same("SELECT *, typeof(i), typeof(r), typeof(n), typeof(b), typeof(a) FROM t ORDER BY id"));
  }
}

TEST(LiftedWhereDifferential, ErrorsAndSchemaChanges) {
  EnginePair pair = testing::memory_pair();
  load(pair);
  ASSERT_TRUE(pair.same("CREATE TABLE s(k INTEGER PRIMARY KEY, v INTEGER) STRICT"));
  ASSERT_TRUE(pair.same("INSERT INTO s VALUES (1, 10), (2, 20)"));
  // Prepared here but first stepped after the whole script, when s has been dropped and made again
  // with other column types.
  auto held = pair.connection.prepare("SELECT k, v FROM s WHERE v = 20");
  ASSERT_TRUE(held);
  // Order matters, as each text works on what the earlier ones left. s starts STRICT with INTEGER
  // columns, which makes 'x' and 2.5 errors for v, and returns with TEXT columns, where v < 8
  // compares text: '020' then passes, though the number 20 would not.
  const std::vector<std::string> script = {
      // Errors are those of the texts as written.
      "SELECT nope FROM s WHERE v = 20", "SELECT * FROM nowhere WHERE v = 1", "SELECT * FROM s WHERE v = 1 AND x y",
      "SELECT * FROM s WHERE v = 1 ORDER BY 3", "UPDATE s SET v = 'x' WHERE k = 1", "UPDATE s SET v = 2.5 WHERE k = 2",
      "UPDATE s SET nope = 1 WHERE k = 1", "DELETE FROM s WHERE nope = 1",
      "SELECT k, v FROM s WHERE v = 20", "UPDATE s SET v = 21 WHERE k = 2", "SELECT k, v FROM s WHERE v = 21",
      // The shape again after each change of the schema.
      "CREATE INDEX sv ON s(v)", "SELECT k, v FROM s WHERE v = 21", "UPDATE s SET v = 22 WHERE k = 2",
      "DROP TABLE s", "SELECT k, v FROM s WHERE v = 22", "CREATE TABLE s(k TEXT, v TEXT)",
      "INSERT INTO s VALUES (1, 10), ('2', '020')", "SELECT k, v FROM s WHERE v = 20", "SELECT k, v FROM s WHERE v = 10",
      "SELECT k, v FROM s WHERE k = 2", "UPDATE s SET v = 7 WHERE k = 1", "SELECT k, v, typeof(v) FROM s WHERE v < 8",
  };
  for (const std::string& sql : script) {
    // Each text runs twice on both sides. The second CREATE or DROP therefore has to fail with
    // SQLite's message, and the INSERT into the new s leaves four rows, not two.
    EXPECT_TRUE(pair.same(sql));
    EXPECT_TRUE(same_when_prepared(pair, sql));
    EXPECT_TRUE(pair.same("SELECT changes()")) << sql;
  }
  // A statement prepared before the changes runs against the schema of now.
  const oracle::QueryResult theirs = pair.sqlite.query("SELECT k, v FROM s WHERE v = 20");
  std::vector<oracle::Row> rows;
  // Against the TEXT column the literal 20 compares as '20', which the stored '020' does not
  // equal, whereas an INTEGER column would have held 20 and matched.
  while (true) {
    auto more = held->step();
    ASSERT_TRUE(more) << more.error().to_string();
    if (!*more) break;
    rows.push_back({oracle::cell_of(*held->column(0)), oracle::cell_of(*held->column(1))});
  }
  EXPECT_TRUE(oracle::same_rows_in_order(rows, theirs.rows));
}

// The plan a query's rows come by: EXPLAIN QUERY PLAN's details.
std::vector<std::string> plan_of(EnginePair& pair, const std::string& sql) {
  Result<Outcome> plan = pair.connection.query("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(plan) << sql << ": " << plan.error().to_string();
  // Only the last column, the detail text, is kept, so node numbers do not take part when two
  // plans are compared.
  std::vector<std::string> details;
  if (plan)
    for (const oracle::Row& row : testing::cells_of(plan->rows)) details.push_back(row.back().bytes);
  return details;
}

// Whether running the text took the form its lifted text compiles to
// rather than a form of its own.
bool ran_shared(EnginePair& pair, const std::string& sql) {
  // The cache is emptied first so that the form found afterwards comes from this run and not from
  // an earlier text of the same shape. The lookup has to follow the run, which is what fills the
  // cache again; finding no form counts as not shared.
  pair.ours.state().plans().clear();
  EXPECT_TRUE(pair.same(sql));
  const std::shared_ptr<const CompiledStatement> held = statements::cached(pair.ours.state(), sql);
  return held && held->lifted_from;
}

TEST(LiftedWhereDifferential, SharedFormsPlanAsTheTextsAsWritten) {
  EnginePair pair = testing::memory_pair();
  load(pair);
  for (const char* sql : {"CREATE TABLE p(k INTEGER PRIMARY KEY, v INT, w TEXT)",
                          "INSERT INTO p SELECT id, i, x FROM t", "CREATE INDEX pv ON p(v) WHERE v > 10",
                          "CREATE INDEX pw ON p(w)", "CREATE VIEW tv AS SELECT id, i FROM t WHERE i > 0",
                          "CREATE VIEW tg AS SELECT i, count(*) AS k FROM t GROUP BY i"})
    ASSERT_TRUE(pair.same(sql));
  struct Shape {
    const char* sql;
    bool shared;
  };
  // pv covers only v > 10, so it can serve v = 20 but not v = 5. A form shared by both could not
  // rely on it, which is why both are expected to keep a form of their own.
  const Shape shapes[] = {
      {"SELECT * FROM t WHERE id = 3", true},
      {"SELECT * FROM t WHERE rowid > 2 AND rowid <= 6", true},
      {"SELECT * FROM t WHERE i = 5 ORDER BY id", true},
      {"SELECT * FROM t WHERE x = 'abc' AND i > 0", true},
      {"SELECT * FROM t WHERE c = 'ABC'", true},
      {"SELECT * FROM t WHERE n = 5 AND a = '5'", true},
      {"SELECT * FROM t WHERE n = 5 AND a > 1.5", true},
      {"SELECT * FROM t WHERE i < 5 OR x = 'abc'", true},
      {"SELECT * FROM t WHERE i = 5 OR i = 16", true},
      {"SELECT * FROM t WHERE i >= 0 AND i < 10 ORDER BY i", true},
      {"SELECT t.id FROM t JOIN t AS o ON o.id = t.i WHERE o.x = 'abc' AND t.n > 1", true},
      // A view flattened into its table.
      {"SELECT * FROM tv WHERE i = 5", true},
      {"UPDATE t SET a = 1 WHERE i = 5", true},
      {"DELETE FROM t WHERE x = 'none' AND i = 2", true},
      // A partial index whose WHERE the value implies, a view read as a subquery: planned as written.
      {"SELECT * FROM p WHERE v = 20", false},
      {"SELECT * FROM p WHERE v = 5", false},
      {"UPDATE p SET w = 'z' WHERE v = 20", false},
      {"SELECT * FROM tg WHERE i = 5", false},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.sql);
    // Lifting has to succeed for the shapes marked false as well: what they test is that a text
    // which can be lifted still ends up with its own form.
    const std::optional<sql::lift::Rewritten> lifted = sql::lift::lift_where_literals(shape.sql);
    ASSERT_TRUE(lifted);
    EXPECT_EQ(ran_shared(pair, shape.sql), shape.shared);
    // For a shared form, the plan with the literals in place must equal the plan of the lifted
    // text, whose parameters have no values; this shows that sharing costs the query no better
    // plan.
    if (shape.shared) {
      EXPECT_EQ(plan_of(pair, shape.sql), plan_of(pair, lifted->text));
    }
  }
  // The partial index serves the text as written.
  EXPECT_NE(plan_of(pair, "SELECT * FROM p WHERE v = 20"), plan_of(pair, "SELECT * FROM p WHERE v = ?1"));
}

}  // namespace
}  // namespace qv::engine
