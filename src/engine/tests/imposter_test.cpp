// Imposter tables: an index tree read as a WITHOUT ROWID table.

#include <gtest/gtest.h>

#include <string>

#include "engine/connect.h"
#include "engine/tests/engine_pair.h"
#include "engine/tests/two_files.h"

namespace qv::engine {
namespace {

// Reads index trees through imposter tables and compares what comes back with ordinary queries on
// the indexed tables. Each test starts from the same small in-memory database, declares imposters
// on its connection, then checks rows, name lookup, clearing or refusals. This helper turns a
// query into one string per row, keeping row order; a failed query records a test failure and
// yields an empty list, so the caller carries on.
std::vector<std::string> shown(connect::Connection& c, const std::string& sql) {
  auto rows = c.query(sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().to_string();
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& row : testing::cells_of(rows->rows)) out.push_back(oracle::show(row));
  return out;
}

// Member order matters: c is built from the db member, not from the moved-from parameter, and is
// destroyed before it.
struct Fixture {
  explicit Fixture(connect::Database opened) : db(std::move(opened)), c(db.connect()) {}
  connect::Database db;
  connect::Connection c;
  DatabaseState& state() { return db.state(); }
};

// The rows give ties and a NULL to order: a = 1 occurs twice in t, and a + c is 4 for rowids 1 and
// 3, so the trailing rowid has to settle the place.
Fixture filled() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db);
  Fixture f(std::move(*db));
  EXPECT_TRUE(f.c.execute_batch(
      "CREATE TABLE t(a, b, c);"
      "CREATE INDEX tab ON t(a, b DESC);"
      "CREATE INDEX texpr ON t(a + c);"
      "CREATE TABLE w(k TEXT PRIMARY KEY, a, b) WITHOUT ROWID;"
      "CREATE INDEX wab ON w(a, b);"
      "INSERT INTO t VALUES (3, 'x', 1), (1, 'y', 2), (1, 'z', 3), (2, NULL, 4);"
      "INSERT INTO w VALUES ('p', 2, 'b'), ('q', 1, 'a'), ('r', 2, 'a')"));
  return f;
}

TEST(Imposter, ColumnsAndRowsAreTheIndexEntries) {
  Fixture f = filled();
  struct Case {
    const char* index;
    const char* name;
    const char* text;
    const char* read;      // the imposter read
    const char* expected;  // the same entries read from the table
  };
  // For tab the entries run (1,'z',3), (1,'y',2), (2,NULL,4), (3,'x',1): b descends within equal
  // a, although the declared text carries no DESC. "TEXPR" also shows that the index name matches
  // whatever its case.
  const Case cases[] = {
      {"tab", "i1", "CREATE TABLE \"i1\"(\"a\",\"b\",\"_ROWID_\",PRIMARY KEY(\"a\",\"b\",\"_ROWID_\"))WITHOUT ROWID;",
       "SELECT a, b, _ROWID_ FROM i1", "SELECT a, b, rowid FROM t ORDER BY a, b DESC, rowid"},
      {"TEXPR", "i2", "CREATE TABLE \"i2\"(\"expr\",\"_ROWID_\",PRIMARY KEY(\"expr\",\"_ROWID_\"))WITHOUT ROWID;",
       "SELECT * FROM i2", "SELECT a + c, rowid FROM t ORDER BY 1, 2"},
      {"wab", "i3", "CREATE TABLE \"i3\"(\"a\",\"b\",\"k\",PRIMARY KEY(\"a\",\"b\",\"k\"))WITHOUT ROWID;",
       "SELECT * FROM i3", "SELECT a, b, k FROM w ORDER BY a, b, k"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.index);
    auto text = f.c.imposter(std::string_view(one.index), one.name);
    ASSERT_TRUE(text) << text.error().to_string();
    // Two layers: the result says whether the call succeeded, the optional inside it whether there
    // is a declaration text.
    ASSERT_TRUE(*text);
    EXPECT_EQ(**text, one.text);
    // The imposter reads have no ORDER BY, so equality also checks that a scan follows the index's
    // own order.
    EXPECT_EQ(shown(f.c, one.read), shown(f.c, one.expected));
  }
  // Declared, the imposters share their index's pages: each is counted once.
  EXPECT_EQ(shown(f.c, "PRAGMA integrity_check"), std::vector<std::string>{"(TEXT 'ok')"});
}

TEST(Imposter, HidesATableReplacesItselfAndClears) {
  Fixture f = filled();
  ASSERT_TRUE(f.c.imposter(std::string_view("tab"), "w"));
  // Table w holds three rows and t four, so a count of 4 shows the name now reaches the index on
  // t.
  EXPECT_EQ(shown(f.c, "SELECT count(*) FROM w"), std::vector<std::string>{"(INTEGER 4)"});
  // The name again: the later imposter replaces the first.
  auto again = f.c.imposter(std::string_view("texpr"), "w");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(shown(f.c, "SELECT expr FROM w"),
            (std::vector<std::string>{"(INTEGER 3)", "(INTEGER 4)", "(INTEGER 4)", "(INTEGER 6)"}));
  // No index name means clear: the call succeeds but holds no text.
  auto cleared = f.c.imposter(std::nullopt, "");
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
  EXPECT_TRUE(f.state().imposters().empty());
  // The table comes back whole.
  EXPECT_EQ(shown(f.c, "SELECT k, a, b FROM w ORDER BY k"), (std::vector<std::string>{"(TEXT 'p', INTEGER 2, TEXT 'b')", "(TEXT 'q', INTEGER 1, TEXT 'a')",
                                      "(TEXT 'r', INTEGER 2, TEXT 'a')"}));
}

TEST(Imposter, RefusalsLeaveNothingDeclared) {
  Fixture f = filled();
  auto missing = f.c.imposter(std::string_view("nope"), "x");
  ASSERT_FALSE(missing);
  // The low byte of an extended code is the primary result code.
  EXPECT_EQ(missing.error().extended_code & 0xFF, 21);
  EXPECT_EQ(std::string(missing.error().message()), "no such index: \"nope\"");
  EXPECT_TRUE(f.state().imposters().empty());
  // An index of an attached database is not the main file's.
  ASSERT_TRUE(f.c.execute_batch("ATTACH ':memory:' AS aux; CREATE TABLE aux.u(v UNIQUE)"));
  // SQLite's naming for the index behind u's first UNIQUE constraint.
  EXPECT_FALSE(f.c.imposter(std::string_view("sqlite_autoindex_u_1"), "x"));
  // VACUUM would give every index a fresh tree under the imposter.
  const std::string dir = testing::fresh_dir("imposter_vacuum");
  auto db = connect::Database::open(dir + "/f.tvb");
  ASSERT_TRUE(db);
  connect::Connection c = db->connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a); CREATE INDEX ta ON t(a); INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(c.imposter(std::string_view("ta"), "ia"));
  // Run on the same connection that declared ia, since the refusal concerns that connection's
  // imposters.
  auto refused = c.execute("VACUUM");
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::string(refused.error().message()),
            "cannot VACUUM a connection with an imposter table declared - every index gets a fresh tree below");
}

}  // namespace
}  // namespace qv::engine
