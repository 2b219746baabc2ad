// Prepared statements run again and again beside SQLite running the same
// statements: values bound, some bound again and some kept between runs
// (a text of the same length but other bytes, NULL, integer, real, text and
// blob under each affinity), a reset in the middle of the rows, clearing the
// bindings, a constraint error on one run and a good run after it, two
// statements of one text whose runs interleave or follow one another, an
// INSERT into a table of indexes run again and again, and a schema change
// between runs that compiles the statement again. Each step's row, end or
// error (code and text) is compared, and the counters and tables after the runs.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine/tests/engine_pair.h"
#include "value/testing/oracle_cell.h"
#include "value/value.h"

namespace qv::engine {
namespace {

using oracle::Cell;
using testing::EnginePair;

// One thing a script does: to statement `statement` of its list, or on both
// databases (Sql: a statement run whole, Counters: the counters compared).
struct Bind {
  // An index into the script's `statements`, and so into both lists that `play` builds from it. It
  // is used unchecked, so it must be below the number of statements in the script.
  std::size_t statement;
  // The parameter's own number, so 1 stands for `?1`; numbering starts at 1, not 0.
  int number;
  // Held in the oracle's form: SQLite gets the cell as it is, while this engine gets it through
  // `oracle::value_of`.
  Cell value;
};
// Advances a statement by a single row, end or error, which `compare_step` compares. Reading a
// result to its end takes one more Step than it has rows.
struct Step {
  std::size_t statement;
};
// Puts a statement back before its first row but keeps its bound values, so the next Step runs it
// again with whatever was not bound anew.
struct Reset {
  std::size_t statement;
};
// Sets the bindings of one statement back to NULL. In the point read by `id = ?1` the run after a
// Clear therefore finds no row, since nothing equals NULL.
struct Clear {
  std::size_t statement;
};
// Runs beside the prepared statements, which stay open meanwhile; this is how a script changes
// rows or the schema between their runs.
struct Sql {
  const char* sql;
};
// Has no branch of its own in `play`: it is what the final `else` stands for. A new kind of action
// needs its own branch before that, or it would be taken for this one.
struct Counters {};
using Action = std::variant<Bind, Step, Reset, Clear, Sql, Counters>;

struct Script {
  const char* name;
  const char* schema;
  // The same text may stand here twice; each entry is prepared on its own and has its own bindings
  // and position.
  std::vector<const char*> statements;
  std::vector<Action> actions;
  // Compared whole once the actions are done; an empty list skips that comparison.
  std::vector<const char*> tables;
};

Cell text(const char* s) { return Cell::of_text(s); }
Cell integer(std::int64_t v) { return Cell::of_integer(v); }
Cell real(double v) { return Cell::of_real(v); }
Cell blob(std::string bytes) { return Cell::of_blob(bytes); }

// Bind, step and reset in one: a whole run of a statement that gives one row or none.
std::vector<Action> run_with(std::size_t statement, std::vector<std::pair<int, Cell>> values) {
  std::vector<Action> out;
  // Only the numbers listed are bound, and nothing is cleared first. After a run that bound 1 to
  // 4, `run_with(0, {{1, integer(2)}})` runs with the new first value and the old other three; an
  // empty list repeats the last run.
  for (auto& [number, value] : values) out.emplace_back(Bind{statement, number, std::move(value)});
  out.emplace_back(Step{statement});
  // Reset even after an error or the end, because SQLite refuses to bind to a statement that has
  // been stepped and not reset.
  out.emplace_back(Reset{statement});
  return out;
}

// Flattens the parts in order, so that whole runs and single actions in braces can be mixed in one
// list. The parts are taken by value, which lets their actions be moved out.
std::vector<Action> joined(std::vector<std::vector<Action>> parts) {
  std::vector<Action> out;
  for (std::vector<Action>& part : parts)
    for (Action& action : part) out.push_back(std::move(action));
  return out;
}

// One step of each side compared: the row, the end, or the error.
void compare_step(connect::Statement& ours, oracle::Statement& theirs) {
  // An empty optional does not tell the end of the rows from an error, so `ok()` is asked as well
  // before the two sides are compared.
  const std::optional<oracle::Row> expected = theirs.next();
  Result<bool> step = ours.step();
  ASSERT_EQ(step.has_value(), theirs.ok()) << (step ? theirs.status().message : step.error().to_string());
  if (!step) {
    // The extended code tells constraints apart: a duplicate key and a NULL in a NOT NULL column
    // share one primary code.
    EXPECT_EQ(step.error().extended_code, theirs.status().extended_code);
    EXPECT_EQ(std::string(step.error().message()), theirs.status().message);
    return;
  }
  ASSERT_EQ(*step, expected.has_value());
  if (!*step) return;
  oracle::Row row;
  // The column count is asked after the step, so that a statement compiled again by that step is
  // read at its new width: `SELECT * FROM p` goes from four columns to five once `d` is added.
  for (std::size_t i = 0; i < ours.column_count(); ++i) {
    Result<Value> value = ours.column(i);
    ASSERT_TRUE(value) << value.error().to_string();
    row.push_back(oracle::cell_of(*value));
  }
  // The comparison works on lists of rows, so each side's single row is wrapped in a list of one.
  EXPECT_TRUE(oracle::same_rows_in_order(std::vector<oracle::Row>{row}, std::vector<oracle::Row>{*expected}));
}

void play(const Script& script) {
  SCOPED_TRACE(script.name);
  auto db = connect::Database::open(":memory:");
  ASSERT_TRUE(db) << db.error().to_string();
  // Declared before the statement lists, so the statements are destroyed before the connections
  // they were prepared on.
  EnginePair pair(std::move(*db));
  ASSERT_TRUE(pair.connection.execute_batch(script.schema));
  ASSERT_TRUE(pair.sqlite.execute(script.schema).ok());
  std::vector<connect::Statement> ours;
  std::vector<oracle::Statement> theirs;
  // All statements are prepared before the first action, so a schema change in the script meets
  // statements that are already compiled.
  for (const char* sql : script.statements) {
    Result<connect::Statement> prepared = pair.connection.prepare(sql);
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    ours.push_back(std::move(*prepared));
    theirs.push_back(pair.sqlite.prepare(sql));
    ASSERT_TRUE(theirs.back().ok()) << theirs.back().status();
  }
  for (std::size_t at = 0; at < script.actions.size(); ++at) {
    // The number counts flattened actions, not runs: a run binding four values takes six of them,
    // so a first such run is actions 0 to 5.
    SCOPED_TRACE("action " + std::to_string(at));
    const Action& action = script.actions[at];
    if (const auto* bind = std::get_if<Bind>(&action)) {
      ASSERT_TRUE(ours[bind->statement].bind(static_cast<std::uint32_t>(bind->number), oracle::value_of(bind->value)));
      theirs[bind->statement].bind(bind->number, bind->value);
      ASSERT_TRUE(theirs[bind->statement].ok()) << theirs[bind->statement].status();
    } else if (const auto* step = std::get_if<Step>(&action)) {
      // A fatal failure inside `compare_step` returns only from that function; the wrapper ends
      // the script too, rather than stepping on with two sides that no longer agree.
      ASSERT_NO_FATAL_FAILURE(compare_step(ours[step->statement], theirs[step->statement]));
    } else if (const auto* reset = std::get_if<Reset>(&action)) {
      ours[reset->statement].reset();
      theirs[reset->statement].reset();
    } else if (const auto* clear = std::get_if<Clear>(&action)) {
      ours[clear->statement].clear_bindings();
      theirs[clear->statement].clear_bindings();
    } else if (const auto* run = std::get_if<Sql>(&action)) {
      EXPECT_TRUE(pair.same(run->sql));
    } else {
      // Asked after failed runs as well as good ones, since a failed run must leave the same
      // counters on both sides. After the good inserts of ids 1, 2 and 3, the first two figures
      // are 3 and 1.
      EXPECT_TRUE(pair.same("SELECT last_insert_rowid(), changes(), total_changes()"));
    }
  }
  // Finds differences in stored rows that no step of the script has read.
  for (const char* table : script.tables) EXPECT_TRUE(pair.same_tables({table}));
}

TEST(StatementRebindDifferential, ScriptsOfRuns) {
  // Column `a` keeps the blob of row 4 as a blob despite its TEXT affinity, and the integer 5 in
  // `b` is read back as a real.
  const char* kRows =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b REAL);"
      "INSERT INTO t VALUES(1, 'one', 1.5), (2, 'two', NULL), (3, 'three', 3.0), (4, x'0102', -0.0), (5, '', 5)";
  // `id` is the rowid, and `a` refuses NULL. In the rebinding script id 3 fails the second time,
  // id 4 fails while `a` is NULL and goes in once `a` is 'back', a NULL id then becomes 5, the
  // text '10' becomes 10, 11.5 is refused as no integer and 12.0 is stored as 12.
  const char* kPlain = "CREATE TABLE p(id INTEGER PRIMARY KEY, a TEXT NOT NULL, b REAL, c)";
  // Neither index is unique, so a duplicate `id` is what fails here. Affinity makes the integer
  // 10, the text '10' and 10.0 the same key in `k`, so ids 1, 2 and 3 all match `k = 10`;
  // `run_with` steps once and compares the first of them.
  const char* kIndexed =
      "CREATE TABLE q(id INTEGER PRIMARY KEY, k INTEGER, a TEXT, b);"
      "CREATE INDEX qk ON q(k); CREATE INDEX qab ON q(a, b DESC)";
  // Bindings carry over from one action to the next within a script. In the one that resets among
  // the rows, binding 2 gives ids 2 and 3, then 2 again after the reset; binding 4 gives 4, 5 and
  // the end, and after the insert of 6 the same binding gives 4, 5, 6 and the end.
  const std::vector<Script> scripts = {
      {"a point read rebound between runs with every kind of value",
       kRows,
       {"SELECT a, b FROM t WHERE id = ?1"},
       joined({run_with(0, {{1, integer(2)}}), run_with(0, {{1, text("3")}}), run_with(0, {{1, real(4.0)}}),
               run_with(0, {{1, real(4.5)}}), run_with(0, {{1, Cell::null()}}), run_with(0, {{1, blob("\x01")}}),
               run_with(0, {{1, text(" 5")}}), run_with(0, {{1, integer(1)}}), {Step{0}, Reset{0}, Clear{0}, Step{0}, Reset{0}},
               run_with(0, {{1, integer(5)}})}),
       {}},
      {"a read by a text column rebound, some values kept",
       kRows,
       {"SELECT id, b FROM t WHERE a = ?1 AND id >= ?2"},
       joined({run_with(0, {{1, text("one")}, {2, integer(0)}}), run_with(0, {{1, text("two")}}),
               run_with(0, {{2, integer(3)}}), run_with(0, {{1, text("xyz")}}), run_with(0, {{1, blob("\x01\x02")}}),
               run_with(0, {{1, text("")}, {2, text("4")}})}),
       {}},
      {"a reset in the middle of the rows",
       kRows,
       {"SELECT id, a FROM t WHERE id >= ?1 ORDER BY id"},
       {Bind{0, 1, integer(2)}, Step{0}, Step{0}, Reset{0}, Step{0}, Reset{0}, Bind{0, 1, integer(4)}, Step{0},
        Step{0}, Step{0}, Reset{0}, Sql{"INSERT INTO t VALUES(6, 'six', 6)"}, Step{0}, Step{0}, Step{0}, Step{0},
        Reset{0}},
       {}},
      {"a prepared INSERT rebound one value at a time, with errors between good runs",
       kPlain,
       {"INSERT INTO p VALUES(?1, ?2, ?3, ?4)"},
       joined({run_with(0, {{1, integer(1)}, {2, text("abc")}, {3, real(1.5)}, {4, blob("\x00\x01")}}),
               {Counters{}},
               // The same texts stay bound; one of the same length but other bytes replaces one.
               run_with(0, {{1, integer(2)}}), run_with(0, {{1, integer(3)}, {2, text("xyz")}}), {Counters{}},
               run_with(0, {{1, integer(3)}}), {Counters{}}, run_with(0, {{1, integer(4)}, {2, Cell::null()}}),
               {Counters{}}, run_with(0, {{2, text("back")}, {3, text("2.5")}, {4, integer(7)}}), {Counters{}},
               run_with(0, {{1, Cell::null()}, {3, text("x")}}), run_with(0, {{1, text("10")}, {4, real(-0.0)}}),
               run_with(0, {{1, real(11.5)}}), run_with(0, {{1, real(12.0)}}), {Counters{}},
               {Clear{0}, Step{0}, Reset{0}, Counters{}}, run_with(0, {{1, integer(20)}, {2, text("after")}}),
               {Counters{}}}),
       {"p"}},
      {"two statements of one text whose runs interleave",
       kPlain,
       {"INSERT INTO p VALUES(?1, ?2, ?3, ?4)", "INSERT INTO p VALUES(?1, ?2, ?3, ?4)",
        "SELECT a, b, c FROM p WHERE id = ?1", "SELECT a, b, c FROM p WHERE id = ?1"},
       joined({run_with(0, {{1, integer(1)}, {2, text("first")}, {3, real(1.0)}, {4, text("c0")}}),
               run_with(1, {{1, integer(2)}, {2, text("second")}, {3, real(2.0)}, {4, text("c1")}}),
               run_with(0, {{1, integer(3)}}), run_with(1, {{1, integer(4)}}), {Counters{}},
               run_with(2, {{1, integer(3)}}), run_with(3, {{1, integer(4)}}), run_with(2, {{1, integer(2)}}),
               {Bind{2, 1, integer(1)}, Bind{3, 1, integer(2)}, Step{3}, Step{2}, Reset{2}, Reset{3}}}),
       {"p"}},
      {"a prepared INSERT into a table of plain indexes, rebound run after run",
       kIndexed,
       {"INSERT INTO q VALUES(?1, ?2, ?3, ?4)", "SELECT id, a, b FROM q WHERE k = ?1 ORDER BY id",
        "SELECT id, k FROM q WHERE a = ?1 AND b = ?2 ORDER BY id"},
       joined({run_with(0, {{1, integer(1)}, {2, integer(10)}, {3, text("x")}, {4, blob("\x01")}}),
               run_with(0, {{1, integer(2)}, {2, text("10")}, {3, integer(5)}}),
               run_with(0, {{1, Cell::null()}, {2, real(10.0)}, {3, text("x")}, {4, Cell::null()}}),
               // The key is held already: the run fails, and the next one goes in.
               run_with(0, {{1, integer(2)}, {2, integer(11)}}), {Counters{}},
               run_with(0, {{1, integer(7)}, {2, Cell::null()}, {3, text("yy")}, {4, real(0.5)}}), {Counters{}},
               run_with(0, {{1, text("8")}, {2, text(" 12")}, {3, blob("x")}, {4, text("b")}}),
               run_with(1, {{1, integer(10)}}), run_with(1, {{1, integer(11)}}), run_with(1, {{1, text("12")}}),
               run_with(2, {{1, text("x")}, {2, blob("\x01")}}), run_with(2, {{1, text("5")}, {2, real(0.5)}}),
               run_with(2, {{1, text("yy")}, {2, real(0.5)}}), {Sql{"PRAGMA integrity_check"}}}),
       {"q"}},
      {"a point read whose row reads a value, run by both statements of its text in turn",
       kRows,
       {"SELECT a, b + ?2 FROM t WHERE id = ?1", "SELECT a, b + ?2 FROM t WHERE id = ?1"},
       joined({run_with(0, {{1, integer(1)}, {2, integer(10)}}), run_with(1, {{1, integer(3)}, {2, integer(20)}}),
               run_with(1, {{1, integer(1)}}), run_with(0, {{1, integer(3)}}), {Clear{1}, Step{1}, Reset{1}},
               run_with(1, {{1, text("5")}, {2, real(0.5)}}), run_with(0, {})}),
       {}},
      {"a schema change between runs compiles the statements again",
       kPlain,
       {"INSERT INTO p(id, a, b) VALUES(?1, ?2, ?3)", "SELECT * FROM p WHERE id = ?1"},
       joined({run_with(0, {{1, integer(1)}, {2, text("a")}, {3, real(1.0)}}), run_with(1, {{1, integer(1)}}),
               {Sql{"ALTER TABLE p ADD COLUMN d TEXT DEFAULT 'z'"}}, run_with(0, {{1, integer(2)}}),
               run_with(1, {{1, integer(2)}}), {Counters{}}, {Sql{"CREATE UNIQUE INDEX pa ON p(a)"}},
               run_with(0, {{1, integer(3)}}), {Counters{}}, run_with(0, {{1, integer(3)}, {2, text("b")}}),
               {Counters{}}, {Sql{"DROP INDEX pa"}, Sql{"CREATE INDEX pb ON p(b)"}},
               run_with(0, {{1, integer(4)}}), run_with(1, {{1, integer(4)}}), {Sql{"PRAGMA integrity_check"}}}),
       {"p"}},
  };
  // Each script gets fresh databases, so their order does not matter, and a fatal failure in one
  // returns from `play` and lets the next one run.
  for (const Script& script : scripts) play(script);
}

}  // namespace
}  // namespace qv::engine
