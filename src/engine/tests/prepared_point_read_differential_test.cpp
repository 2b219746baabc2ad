// One prepared point read, by row id and by a unique secondary index, reset
// and stepped again after every change another statement makes under it:
// the reading connection's own writes, another connection's, another open's
// (its own handles and locks, as another process has), a rolled-back
// transaction, schema changes and VACUUM. Beside SQLite on a file in WAL
// mode, the same keys read the same rows after each change.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine/tests/crash_fixture.h"
#include "engine/tests/shown_rows.h"
#include "sqlite-btree/testing/test_support.h"
#include "value/testing/oracle_cell.h"

namespace qv::engine {
namespace {

// Wide enough rows that the table spans many leaves, and an interior page over them.
constexpr const char* kSetup =
    "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT UNIQUE, w INT, pad TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
    "INSERT INTO t SELECT i, 'v' || i, i * 3, printf('%0120d', i) FROM n;"
    "CREATE INDEX t_w ON t(w);";

using oracle::cell_of;
using testing::shown_rows;

// A change made by one of three writers: 0 is the reading connection itself,
// 1 another connection of its open, 2 another open of the file.
struct Change {
  int who;
  std::string sql;
};

struct Case {
  const char* name;
  std::vector<Change> changes;
};

// The reader's statements: keyed by row id, by the unique text and by the
// integer of an index that may name many rows.
struct Read {
  const char* sql;
  bool by_text;  // bound to 'v' || key rather than to the key
};
constexpr Read kStatements[] = {
    {"SELECT v, w, length(pad) FROM t WHERE k = ?1", false},
    {"SELECT k, w FROM t WHERE v = ?1", true},
    {"SELECT k, v, length(pad) FROM t WHERE w = ?1 ORDER BY k", false},
};
// Keys read after every change: first, last, middle, ones the changes touch, absent ones.
constexpr std::int64_t kKeys[] = {1, 2, 7, 500, 1499, 1500, 1501, 2999, 3000, 3001, 4000, 0, -1};

class Both {
 public:
  Both(const std::string& ours_path, const std::string& theirs_path) {
    OpenOptions options;
    options.frames = 64;
    opens_.reserve(2);
    for (int i = 0; i < 2; ++i) {
      auto db = connect::Database::open(ours_path, options);
      if (!db) {
        ADD_FAILURE() << db.error().to_string();
        std::abort();
      }
      opens_.push_back(std::move(*db));
    }
    reader_.emplace(opens_[0].connect());
    other_.emplace(opens_[0].connect());
    elsewhere_.emplace(opens_[1].connect());
    Result<void> made = reader_->execute_batch(kSetup);
    if (!made) ADD_FAILURE() << made.error().to_string();
    sqlite_.reserve(3);
    for (int i = 0; i < 3; ++i) {
      sqlite_.emplace_back(theirs_path);
      EXPECT_TRUE(sqlite_.back().execute("PRAGMA busy_timeout = 2000").ok());
    }
    EXPECT_TRUE(sqlite_[0].execute("PRAGMA journal_mode = WAL").ok());
    EXPECT_TRUE(sqlite_[0].execute(kSetup).ok());
    for (const Read& read : kStatements) {
      auto prepared = reader_->prepare(read.sql);
      if (!prepared) {
        ADD_FAILURE() << read.sql << ": " << prepared.error().to_string();
        return;
      }
      ours_.push_back(std::move(*prepared));
      theirs_.push_back(sqlite_[0].prepare(read.sql));
    }
  }

  connect::Connection& writer(int who) { return who == 0 ? *reader_ : who == 1 ? *other_ : *elsewhere_; }

  void change(const Change& c, const std::string& where) {
    Result<void> ours = writer(c.who).execute_batch(c.sql);
    const oracle::Status theirs = sqlite_[c.who].execute(c.sql);
    EXPECT_EQ(ours.has_value(), theirs.ok()) << where << ": ours " << (ours ? "ok" : ours.error().to_string())
                                             << ", SQLite " << theirs;
  }

  // Every key through both statements, each reset, bound and stepped to its end.
  void read_all(const std::string& where) {
    for (std::size_t s = 0; s < ours_.size(); ++s) {
      for (std::int64_t key : kKeys) {
        const std::string text = "v" + std::to_string(key);
        const bool by_text = kStatements[s].by_text;
        const Value ours_key = by_text ? *Value::owned_text(text) : Value::integer(key);
        const oracle::Cell theirs_key = by_text ? oracle::Cell::of_text(text) : oracle::Cell::of_integer(key);
        ours_[s].reset();
        theirs_[s].reset();
        ASSERT_TRUE(ours_[s].bind(1, ours_key));
        theirs_[s].bind(1, theirs_key);
        const std::vector<std::string> ours = shown_rows(ours_[s]);
        const std::vector<std::string> theirs = shown_rows(theirs_[s]);
        if (ours == theirs) continue;
        ADD_FAILURE() << where << ": " << kStatements[s].sql << " with " << key << ": "
                      << testing::first_difference(ours, theirs);
      }
    }
  }

 private:
  std::vector<connect::Database> opens_;
  std::optional<connect::Connection> reader_, other_, elsewhere_;
  std::vector<connect::Statement> ours_;
  std::vector<oracle::Database> sqlite_;
  std::vector<oracle::Statement> theirs_;
};

TEST(PreparedPointReadDifferential, ChangesBetweenRunsAreSeen) {
  const std::vector<Case> cases = {
      {"writes of each writer",
       {{0, "UPDATE t SET w = -w WHERE k = 7"},
        {1, "UPDATE t SET v = 'moved', w = 0 WHERE k = 1500"},
        {2, "DELETE FROM t WHERE k = 1499"},
        {2, "INSERT INTO t VALUES(4000, 'v4000', 12000, 'x')"},
        {1, "INSERT INTO t VALUES(1499, 'v1499', 1, 'back')"},
        {0, "UPDATE t SET v = 'v1500' WHERE k = 1"},
        {2, "UPDATE t SET pad = printf('%0900d', k) WHERE k BETWEEN 400 AND 600"},
        // Values too long for a page, kept out of line.
        {0, "UPDATE t SET pad = printf('%09000d', k) WHERE k IN (2, 500, 2999)"},
        {2, "UPDATE t SET pad = printf('%020000d', k), v = 'v1501' WHERE k = 1501"},
        {1, "UPDATE t SET w = 7 WHERE k BETWEEN 1000 AND 1040"},
        {2, "UPDATE t SET w = 500, pad = printf('%09000d', k) WHERE k IN (1001, 1020, 1500)"},
        {0, "INSERT INTO t SELECT k + 20000, 'y' || k, 7, '' FROM t WHERE k < 30"},
        {1, "DELETE FROM t WHERE k % 3 = 0"},
        {2, "INSERT INTO t SELECT k + 10000, 'z' || k, 0, pad FROM t WHERE k < 1000"}}},
      {"a transaction rolled back",
       {{2, "BEGIN; UPDATE t SET w = 99 WHERE k IN (2, 500); DELETE FROM t WHERE k = 3000; ROLLBACK"},
        {0, "BEGIN; UPDATE t SET w = 98 WHERE k = 2999; INSERT INTO t VALUES(3001, 'v3001', 1, '')"},
        {0, "ROLLBACK"},
        {1, "SAVEPOINT s; DELETE FROM t WHERE k < 1000; ROLLBACK TO s; UPDATE t SET w = 7 WHERE k = 1; RELEASE s"}}},
      {"schema changes",
       {{2, "ALTER TABLE t ADD COLUMN extra DEFAULT 5"},
        {1, "UPDATE t SET w = extra WHERE k = 500"},
        {2, "CREATE INDEX tw ON t(w)"},
        {0, "DROP INDEX tw"},
        {2, "ALTER TABLE t RENAME COLUMN pad TO filler; ALTER TABLE t RENAME COLUMN filler TO pad"},
        {1, "DROP TABLE t; CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT UNIQUE, w INT, pad TEXT);"
            "INSERT INTO t VALUES(2, 'v7', 1, 'a'), (7, 'v2', 2, 'bb'), (3001, 'v3001', 3, 'ccc')"}}},
      {"vacuum",
       {{2, "DELETE FROM t WHERE k BETWEEN 100 AND 2500"},
        {2, "VACUUM"},
        {0, "UPDATE t SET w = 1 WHERE k = 2999"},
        {1, "VACUUM"},
        {0, "INSERT INTO t VALUES(1500, 'v1500', 5, 'again')"},
        {0, "VACUUM"}}},
  };
  for (const Case& c : cases) {
    sqlite::test::TempDir dir;
    Both both(dir.file("point.tvb"), dir.file("point.db"));
    both.read_all(std::string(c.name) + ", before any change");
    for (std::size_t i = 0; i < c.changes.size(); ++i) {
      const std::string where = std::string(c.name) + ", change " + std::to_string(i) + " (" +
                                std::to_string(c.changes[i].who) + "): " + c.changes[i].sql;
      both.change(c.changes[i], where);
      both.read_all(where);
    }
  }
}

// Rows another open made longer, all of them in one UPDATE that splits
// their leaves, read whole by this open's next statement.
TEST(PreparedPointReadDifferential, AnotherOpensGrowingUpdateIsSeenWhole) {
  sqlite::test::TempDir dir;
  const std::string path = dir.file("grown.tvb");
  OpenOptions options;
  options.frames = 64;
  auto reader_db = connect::Database::open(path, options);
  ASSERT_TRUE(reader_db) << reader_db.error().to_string();
  connect::Connection reader = reader_db->connect();
  ASSERT_TRUE(reader.execute_batch(kSetup));
  auto writer_db = connect::Database::open(path, options);
  ASSERT_TRUE(writer_db) << writer_db.error().to_string();
  connect::Connection writer = writer_db->connect();
  ASSERT_TRUE(writer.execute_batch("UPDATE t SET pad = printf('%0900d', k) WHERE k BETWEEN 400 AND 600"));
  const char* count = "SELECT count(*) FROM t WHERE k BETWEEN 400 AND 600 AND length(pad) = 900";
  for (connect::Connection* c : {&writer, &reader}) {
    Result<Outcome> seen = c->query(count);
    ASSERT_TRUE(seen) << seen.error().to_string();
    ASSERT_EQ(seen->rows.size(), 1u);
    EXPECT_EQ(seen->rows[0][0].view().as_integer(), 201) << (c == &writer ? "the writer" : "the other open");
  }
}

constexpr const char* kAllRows = "SELECT k, v, w, pad FROM t ORDER BY k";

// The rows shown one by one, an error as a last line.
std::vector<std::string> shown_rows(connect::Connection& c, const char* sql) {
  auto prepared = c.prepare(sql);
  if (!prepared) return {"error " + std::string(prepared.error().message())};
  std::vector<std::string> out;
  for (;;) {
    Result<bool> row = prepared->step();
    if (!row) {
      out.push_back("error " + std::string(row.error().message()));
      return out;
    }
    if (!*row) return out;
    oracle::Row cells;
    for (std::size_t i = 0; i < prepared->column_count(); ++i) cells.push_back(cell_of(*prepared->column(i)));
    out.push_back(oracle::show(cells));
  }
}

void expect_rows(const std::vector<std::string>& ours, const std::vector<std::string>& theirs,
                 const std::string& where) {
  EXPECT_EQ(ours.size(), theirs.size()) << where;
  for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
    if (ours[i] == theirs[i]) continue;
    ADD_FAILURE() << where << ": row " << i << " is " << ours[i].size() << " characters shown, "
                  << ours[i].substr(0, 60) << "..., where SQLite's is " << theirs[i].size() << ", "
                  << theirs[i].substr(0, 60) << "...";
    return;
  }
}

void expect_whole(const std::string& path, const OpenOptions& options, const std::vector<std::string>& theirs,
                  const std::string& where) {
  auto db = connect::Database::open(path, options);
  ASSERT_TRUE(db) << where << ": " << db.error().to_string();
  connect::Connection c = db->connect();
  expect_rows(shown_rows(c, kAllRows), theirs, where + ", a fresh open");
  EXPECT_EQ(shown_rows(c, "PRAGMA integrity_check"), std::vector<std::string>{"(TEXT 'ok')"}) << where;
}

// Writes that make rows longer or put rows into full leaves, so the leaves
// split with the changed rows on both sides, read back by opens that learn
// them from the log: an open that was there before, a fresh open, and a
// fresh open after the writer died without closing. Beside SQLite.
TEST(PreparedPointReadDifferential, SplittingWritesReplayWhole) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"rows grown leaf after leaf", "UPDATE t SET pad = printf('%0900d', k) WHERE k BETWEEN 400 AND 600"},
      {"scattered rows grown, their index moved", "UPDATE t SET w = -k, pad = printf('%0700d', k) WHERE k % 7 = 0"},
      {"rows replaced by longer ones",
       "WITH RECURSIVE n(i) AS (SELECT 1000 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
       "INSERT OR REPLACE INTO t SELECT i, 'r' || i, 0, printf('%0900d', i) FROM n"},
      {"longer rows put between old ones",
       "DELETE FROM t WHERE k % 2 = 0 AND k < 1500;"
       "INSERT INTO t SELECT k + 1, 'n' || k, 1, printf('%0500d', k) FROM t WHERE k % 2 = 1 AND k < 1499"},
  };
  OpenOptions options;
  options.frames = 64;
  for (const Case& c : cases) {
    sqlite::test::TempDir dir;
    std::vector<std::string> theirs;
    {
      oracle::Database sqlite(dir.file("theirs.db"));
      ASSERT_TRUE(sqlite.execute(kSetup).ok()) << c.name;
      ASSERT_TRUE(sqlite.execute(c.sql).ok()) << c.name;
      oracle::Statement all = sqlite.prepare(kAllRows);
      while (std::optional<oracle::Row> row = all.next()) theirs.push_back(oracle::show(*row));
    }

    const std::string shared = dir.file("shared.tvb");
    {
      auto reader_db = connect::Database::open(shared, options);
      ASSERT_TRUE(reader_db) << reader_db.error().to_string();
      connect::Connection reader = reader_db->connect();
      ASSERT_TRUE(reader.execute_batch(kSetup)) << c.name;
      auto writer_db = connect::Database::open(shared, options);
      ASSERT_TRUE(writer_db) << writer_db.error().to_string();
      connect::Connection writer = writer_db->connect();
      Result<void> wrote = writer.execute_batch(c.sql);
      ASSERT_TRUE(wrote) << c.name << ": " << wrote.error().to_string();
      expect_rows(shown_rows(writer, kAllRows), theirs, std::string(c.name) + ", the writer");
      expect_rows(shown_rows(reader, kAllRows), theirs, std::string(c.name) + ", the open before it");
      expect_whole(shared, options, theirs, std::string(c.name) + " while both are open");
    }
    expect_whole(shared, options, theirs, std::string(c.name) + " after both closed");

    const std::string killed = dir.file("killed.tvb");
    {
      auto db = connect::Database::open(killed, options);
      ASSERT_TRUE(db) << db.error().to_string();
      connect::Connection setup = db->connect();
      ASSERT_TRUE(setup.execute_batch(kSetup)) << c.name;
    }
    auto [child, pipe_end] = testing::spawn([&](int fd) {
      auto db = connect::Database::open(killed, options);
      const bool wrote = db && db->connect().execute_batch(c.sql).has_value();
      const char done = wrote ? 1 : 0;
      testing::all_sent(fd, &done, 1);
      _exit(0);  // dies without closing: no checkpoint, the log alone holds the change
    });
    ASSERT_GE(child, 0);
    char done = 0;
    EXPECT_TRUE(testing::all_read(pipe_end, &done, 1) && done == 1) << c.name << ": the child's write failed";
    close(pipe_end);
    EXPECT_EQ(testing::exit_code(child), 0);
    expect_whole(killed, options, theirs, std::string(c.name) + " after the writer died");
  }
}

}  // namespace
}  // namespace qv::engine
