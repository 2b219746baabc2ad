// Catching up with another opener's commits, beside SQLite in WAL mode doing
// the same: statements one connection prepared once and runs again after
// each change of the other (rows or schema) give SQLite's rows, and a reader
// between two writers that take turns, each catching up with the other's
// commit before its own, sees every commit whole. Each open is its own
// handles and locks, as another process's would be.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine/tests/engine_pair.h"
#include "exec/batch.h"
#include "sqlite-btree/testing/test_support.h"
#include "tree/datum.h"
#include "value/value.h"

namespace qv::engine {
namespace {

void run(connect::Connection& c, const std::string& sql) {
  auto done = c.execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

void run(oracle::Database& db, const std::string& sql) { ASSERT_TRUE(db.execute(sql).ok()) << sql; }

// The column names and every row of one run of a prepared statement, its
// parameter bound first.
std::string rows_of(connect::Statement& statement, std::int64_t parameter) {
  statement.reset();
  if (!statement.bind(1, Value::integer(parameter))) return "bind failed";
  exec::RowSet rows;
  while (true) {
    auto row = statement.step();
    if (!row) return "error " + row.error().to_string();
    if (!*row) break;
    tree::OwnedRow& cells = rows.emplace_back();
    for (std::size_t i = 0; i < statement.column_count(); ++i) {
      auto value = statement.column(i);
      if (!value) return "error " + value.error().to_string();
      cells.push_back(tree::OwnedDatum::from(std::move(*value)));
    }
  }
  // The names once the run is over: a form bound again names the rows it gave.
  std::string out;
  for (const std::string& name : statement.column_names()) out += name + "|";
  for (const oracle::Row& cells : testing::cells_of(rows)) out += oracle::show(cells);
  return out;
}

std::string rows_of(oracle::Statement& statement, std::int64_t parameter) {
  statement.reset();
  statement.bind(1, oracle::Cell::of_integer(parameter));
  std::string rows;
  while (std::optional<oracle::Row> row = statement.next()) rows += oracle::show(*row);
  if (!statement.status().ok()) return "error " + statement.status().message;
  std::string out;
  for (const std::string& name : statement.column_names()) out += name + "|";
  return out + rows;
}

// Two opens of one file here, two SQLite connections on one file there.
struct Pair {
  sqlite::test::TempDir dir;
  std::vector<connect::Database> ours;
  std::vector<connect::Connection> mine;
  std::vector<std::unique_ptr<oracle::Database>> theirs;

  explicit Pair(const std::string& setup, const OpenOptions& options = {}) {
    const std::string ours_path = dir.file("catch_up.tvb");
    const std::string theirs_path = dir.file("catch_up.db");
    ours.reserve(2);
    mine.reserve(2);
    for (int i = 0; i < 2; ++i) {
      auto db = connect::Database::open(ours_path, options);
      EXPECT_TRUE(db) << db.error().to_string();
      ours.push_back(std::move(*db));
      mine.push_back(ours.back().connect());
      theirs.push_back(std::make_unique<oracle::Database>(theirs_path));
      if (i == 0) {
        run(mine.back(), setup);
        run(*theirs.back(), "PRAGMA journal_mode = WAL");
        run(*theirs.back(), setup);
      }
    }
  }
};

// What the other connection changes between two runs of the prepared
// statements: rows only, or the schema the statements were bound against.
constexpr const char* kChanges[] = {
    "INSERT INTO t VALUES(4, 'four')",
    "UPDATE t SET v = 'uno' WHERE k = 1",
    "ALTER TABLE t ADD COLUMN w DEFAULT 7",
    "INSERT INTO t VALUES(5, 'five', 25)",
    "CREATE INDEX tv ON t(v)",
    "DELETE FROM t WHERE v = 'two'",
    "DROP INDEX tv",
    "ALTER TABLE t RENAME COLUMN v TO name",
    "INSERT INTO t VALUES(6, 'six', 36)",
    ("DROP TABLE t; CREATE TABLE t(k INTEGER PRIMARY KEY, name TEXT, w, extra); "
     "INSERT INTO t VALUES(1, 'again', 2, 3), (8, 'eight', 64, 0)"),
    "ALTER TABLE t DROP COLUMN extra",
    "INSERT INTO t SELECT k + 10, name, w FROM t",
};

TEST(ProcessesCatchUp, PreparedStatementsGiveSQLitesRowsAfterEachChangeOfTheOther) {
  Pair pair("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES(1, 'one'), (2, 'two'), (3, 'three')");
  const std::vector<std::string> texts = {"SELECT * FROM t WHERE k >= ?1 ORDER BY k", "SELECT * FROM t WHERE k = ?1",
                                          "SELECT count(*), max(k) FROM t WHERE k > ?1"};
  std::vector<connect::Statement> ours;
  std::vector<oracle::Statement> theirs;
  for (const std::string& text : texts) {
    auto prepared = pair.mine[1].prepare(text);
    ASSERT_TRUE(prepared) << text << ": " << prepared.error().to_string();
    ours.push_back(std::move(*prepared));
    theirs.push_back(pair.theirs[1]->prepare(text));
  }
  auto compare = [&](const std::string& after) {
    for (std::size_t i = 0; i < texts.size(); ++i)
      for (std::int64_t parameter : {1, 2, 8}) {
        const std::string a = rows_of(ours[i], parameter);
        EXPECT_EQ(a, rows_of(theirs[i], parameter)) << texts[i] << " with " << parameter << ", after " << after;
      }
  };
  compare("the set-up");
  for (const char* change : kChanges) {
    run(pair.mine[0], change);
    run(*pair.theirs[0], change);
    compare(change);
  }
  EXPECT_GT(pair.ours[1].state().processes().catch_ups, 0u);
}

TEST(ProcessesCatchUp, AReaderBetweenWritersTakingTurnsSeesEachCommit) {
  OpenOptions options;
  options.page_size = 32768;
  Pair pair(
      "CREATE TABLE w(writer INTEGER, n INTEGER, PRIMARY KEY(writer, n)); "
      "CREATE TABLE r(id INTEGER PRIMARY KEY, a TEXT); "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
      "INSERT INTO r SELECT i, printf('row%d', i) FROM n",
      options);
  // A third open reads after each commit of either writer.
  auto opened = connect::Database::open(pair.dir.file("catch_up.tvb"), options);
  ASSERT_TRUE(opened) << opened.error().to_string();
  connect::Database reader_db = std::move(*opened);
  connect::Connection reader = reader_db.connect();
  oracle::Database theirs_reader(pair.dir.file("catch_up.db"));
  auto ours_read = reader.prepare("SELECT count(*), sum(n), max(writer) FROM w WHERE n >= ?1");
  ASSERT_TRUE(ours_read) << ours_read.error().to_string();
  oracle::Statement theirs_read = theirs_reader.prepare("SELECT count(*), sum(n), max(writer) FROM w WHERE n >= ?1");
  constexpr int kCommits = 120;
  for (int n = 1; n <= kCommits; ++n) {
    const int writer = n % 2;
    const std::string insert = "INSERT INTO w VALUES(" + std::to_string(writer) + ", " + std::to_string(n) + ")";
    run(pair.mine[writer], insert);
    run(*pair.theirs[writer], insert);
    ASSERT_EQ(rows_of(*ours_read, n / 2), rows_of(theirs_read, n / 2)) << "after commit " << n;
  }
  // Each writer took in the other's commit before its own; the reader, each commit.
  for (connect::Database& db : pair.ours)
    EXPECT_GE(db.state().processes().catch_ups, static_cast<std::uint64_t>(kCommits / 2 - 1));
  EXPECT_GE(reader_db.state().processes().catch_ups, static_cast<std::uint64_t>(kCommits - 1));
}

}  // namespace
}  // namespace qv::engine
