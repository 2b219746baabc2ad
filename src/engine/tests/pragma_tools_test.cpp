// The statement tools and the introspection rows: parameters without the
// plan cache, read-only planning, the tables a statement uses, the cached
// statements listed (never one that carries a key), and completion words.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "engine/pragma/introspection.h"
#include "engine/pragma/statement_tools.h"
#include "engine/statements.h"

namespace qv::engine {
namespace {

using Pair = std::pair<std::string, std::string>;

// Checks the helpers that examine a statement rather than serve its rows to a client: its
// parameters, plan, tables, timed run and program listing, along with the cached statements and
// completion words. Each test builds its own in-memory database with the tables t and u and the
// view v, then hands that database's state to the helpers. The connection serves to change the
// schema or to put statements in the cache. That cache belongs to the database, so tests that
// examine it clear it first.
std::string text_of(const tree::OwnedDatum& d) {
  const tree::Datum v = d.view();
  return std::string(reinterpret_cast<const char*>(v.bytes().data()), v.bytes().size());
}

// The order of the members matters: db is initialised before c, which connects to it, and is
// destroyed after it. The constructor connects through db because the parameter has already been
// moved from.
struct Fixture {
  connect::Database db;
  connect::Connection c;
  explicit Fixture(connect::Database opened) : db(std::move(opened)), c(db.connect()) {
    EXPECT_TRUE(c.execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE TABLE u(x);"
                                "CREATE VIEW v AS SELECT a FROM t; INSERT INTO t VALUES(1, 'one'), (2, 'two')"));
  }
  DatabaseState& state() { return db.state(); }
};

// The returned object is built directly in the caller's variable, so db does not move after c has
// connected to it.
Fixture fixture() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db);
  return Fixture(std::move(*db));
}

TEST(StatementTools, ParametersPlansAndTables) {
  Fixture f = fixture();
  f.db.clear_statement_cache();
  auto count = statement_tools::parameter_count(f.state(), "SELECT ?1, :name, ?7");
  ASSERT_TRUE(count);
  // The count is the highest parameter number, not how many are written: ?1 is 1, :name takes 2
  // and ?7 raises it to 7.
  EXPECT_EQ(*count, 7u);
  auto names = statement_tools::parameter_names(f.state(), "SELECT :name, ?3");
  ASSERT_TRUE(names);
  EXPECT_FALSE(names->empty());
  // The cache was emptied above, so zero shows that neither parameter call stored its statement.
  EXPECT_EQ(f.db.cached_statements(), 0u);

  auto refused = statement_tools::plan(f.state(), "DELETE FROM t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "DELETE FROM t is not a read-only statement");
  auto rows = statement_tools::run(f.state(), "SELECT b FROM t ORDER BY a");
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(text_of(rows->rows[1][0]), "two");
  auto lines = statement_tools::describe(f.state(), "SELECT * FROM t WHERE a = 1");
  ASSERT_TRUE(lines);
  EXPECT_FALSE(lines->empty());
  auto cached = statement_tools::describe_cached(f.state(), "INSERT INTO u VALUES(1)");
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, std::vector<std::string>{"an insert"});

  struct Case {
    const char* sql;
    std::vector<Pair> tables;
    std::optional<std::string> written;
  };
  // A table that directly follows itself is listed once, while t, u, t keeps all three entries. A
  // view appears under its own name without the table beneath it, INSERT with SELECT lists only
  // its target, and creating a table lists nothing.
  for (const Case& k : std::vector<Case>{
           {"SELECT * FROM t AS a JOIN t AS b ON a.a = b.a", {{"table", "t"}}, std::nullopt},
           {"SELECT 1 FROM t, u, t AS t2", {{"table", "t"}, {"table", "u"}, {"table", "t"}}, std::nullopt},
           {"SELECT * FROM v", {{"view", "v"}}, std::nullopt},
           {"INSERT INTO u SELECT a FROM t", {{"table", "u"}}, "u"},
           {"DELETE FROM t WHERE a = 1", {{"table", "t"}}, "t"},
           {"CREATE TABLE w(a)", {}, std::nullopt},
       }) {
    auto used = statement_tools::tables_used(f.state(), k.sql);
    ASSERT_TRUE(used) << k.sql << ": " << used.error().to_string();
    EXPECT_EQ(used->tables, k.tables) << k.sql;
    EXPECT_EQ(used->written, k.written) << k.sql;
  }
  auto used_rows = introspection::tables_used_rows(f.state(), "UPDATE u SET x = 1");
  ASSERT_TRUE(used_rows);
  ASSERT_EQ(used_rows->size(), 1u);
  EXPECT_EQ(text_of((*used_rows)[0][1]), "main");
  // Column 3 is the write flag, set because UPDATE changes u.
  EXPECT_EQ((*used_rows)[0][3].view().as_integer(), 1);
}

TEST(StatementTools, TimedRuns) {
  Fixture f = fixture();
  exec::physical::params::Params none;
  auto plan = statements::prepare(f.state(), "EXPLAIN QUERY PLAN SELECT * FROM t");
  ASSERT_TRUE(plan);
  ASSERT_TRUE(statement_tools::execute_timed(f.state(), *plan, none));
  // Prepared before the schema changes, so its plan is out of date when it is run further down.
  auto update = statements::prepare(f.state(), "UPDATE t SET b = 'new' WHERE a = 2");
  ASSERT_TRUE(update);
  // A schema change between prepare and run: the timed run binds again.
  ASSERT_TRUE(f.c.execute_batch("CREATE TABLE later(z)"));
  auto timed = statement_tools::execute_timed(f.state(), *update, none);
  ASSERT_TRUE(timed) << timed.error().to_string();
  auto rows = statement_tools::run(f.state(), "SELECT b FROM t WHERE a = 2");
  ASSERT_TRUE(rows);
  // Reading the row back proves that the timed run really made the change, and did not just return
  // without error.
  EXPECT_EQ(text_of(rows->rows.at(0).at(0)), "new");
}

TEST(StatementTools, CachedStatementsNeverHoldAKey) {
  Fixture f = fixture();
  f.db.clear_statement_cache();
  ASSERT_TRUE(f.c.query("SELECT a, b FROM t"));
  ASSERT_TRUE(f.c.query("UPDATE u SET x = 2"));
  // The three statements with a key must fail, and their texts must also be absent from the
  // listing read next.
  EXPECT_FALSE(f.c.query("PRAGMA rekey = 'secret passphrase'"));
  EXPECT_FALSE(f.c.query("PRAGMA main.key = 'secret passphrase'"));
  EXPECT_FALSE(f.c.query("ATTACH 'other.tvb' AS o KEY 'secret passphrase'"));
  auto rows = introspection::sqlite_stmt_rows(f.state());
  ASSERT_TRUE(rows) << rows.error().to_string();
  std::vector<std::string> texts;
  for (const tree::OwnedRow& row : *rows) {
    ASSERT_EQ(row.size(), 11u);
    texts.push_back(text_of(row[0]));
    EXPECT_EQ(text_of(row[0]).find("secret"), std::string::npos);
    if (text_of(row[0]) == "SELECT a, b FROM t") {
      // As in SQLite's sqlite_stmt, column 1 counts the result columns, here a and b, and column 2
      // is 1 for a read-only statement. The UPDATE below must therefore show 0.
      EXPECT_EQ(row[1].view().as_integer(), 2);
      EXPECT_EQ(row[2].view().as_integer(), 1);
    }
    if (text_of(row[0]) == "UPDATE u SET x = 2") { EXPECT_EQ(row[2].view().as_integer(), 0); }
  }
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "SELECT a, b FROM t"), texts.end());
  EXPECT_TRUE(statement_tools::carries_a_key("attach 'x' as y key 'k'"));
  // The word inside a string literal is not a key clause, whereas the lower-case ATTACH above is
  // recognised.
  EXPECT_FALSE(statement_tools::carries_a_key("SELECT 'key'"));
}

TEST(StatementTools, CompletionAndBytecode) {
  Fixture f = fixture();
  auto rows = introspection::completion_rows(f.state(), "");
  ASSERT_TRUE(rows);
  // Matches the word together with its phase in column 3, because the phase tells the kinds apart:
  // 1 for keywords, 7 for databases, 8 for tables and views, 9 for columns.
  auto has = [&](std::string_view candidate, std::int64_t phase) {
    return std::any_of(rows->begin(), rows->end(), [&](const tree::OwnedRow& r) {
      return text_of(r[0]) == candidate && r[3].view().as_integer() == phase;
    });
  };
  EXPECT_TRUE(has("SELECT", 1));
  EXPECT_TRUE(has("main", 7));
  EXPECT_TRUE(has("t", 8));
  EXPECT_TRUE(has("v", 8));
  EXPECT_TRUE(has("b", 9));
  auto sel = introspection::completion_rows(f.state(), "SeL");
  ASSERT_TRUE(sel);
  ASSERT_FALSE(sel->empty());
  for (const tree::OwnedRow& r : *sel) {
    // The prefix is matched without regard to case, but column 1 gives it back exactly as typed.
    EXPECT_EQ(sql::fold_name(text_of(r[0])).substr(0, 3), "sel");
    EXPECT_EQ(text_of(r[1]), "SeL");
  }
  // The program listing of the statement, 11 columns a line; a text that
  // does not compile gives its error.
  auto program = introspection::bytecode_rows(f.state(), "SELECT 1");
  ASSERT_TRUE(program) << program.error().to_string();
  ASSERT_EQ(program->size(), 3u);
  EXPECT_EQ(text_of((*program)[0][1]), "Init");
  EXPECT_EQ(text_of((*program)[1][1]), "Scan");
  EXPECT_EQ(text_of((*program)[1][5]), "CONSTANT ROW");
  EXPECT_EQ(text_of((*program)[2][1]), "Halt");
  for (const tree::OwnedRow& r : *program) {
    ASSERT_EQ(r.size(), 11u);
    // In SQLite's bytecode layout column 8 names the subprogram, which is null for lines of the
    // main program.
    EXPECT_EQ(r[8].view().kind(), tree::DatumKind::Null);
  }
  EXPECT_FALSE(introspection::bytecode_rows(f.state(), "SELECT * FROM nowhere"));
}

}  // namespace
}  // namespace qv::engine
