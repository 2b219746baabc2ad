// Equality reads through secondary indexes, prepared once and run again with
// other values: unique and non-unique keys, runs of equal keys that cross
// leaves, NULL keys, bound values whose affinity the column changes (text
// '5' and real 5.0 against an INTEGER column, an integer against a REAL
// one), NOCASE and RTRIM keys, and index leaves holding changes not yet
// folded in. Read after writes of this connection, another connection and
// another open of the file (its own handles and locks, as another process
// has), and rebound between steps. Beside SQLite on a file in WAL mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine/tests/shown_rows.h"
#include "sqlite-btree/testing/test_support.h"
#include "value/testing/oracle_cell.h"

namespace qv::engine {
namespace {

using oracle::Cell;
using testing::shown_rows;

// Enough rows that every index spans many leaves; the key 7 of `n` names
// a run of 600 rows, more than one leaf holds.
constexpr const char* kSetup =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, u TEXT UNIQUE, c TEXT COLLATE NOCASE, "
    "r TEXT COLLATE RTRIM, x REAL, pad TEXT);"
    "CREATE INDEX t_n ON t(n); CREATE INDEX t_c ON t(c); CREATE INDEX t_r ON t(r); CREATE INDEX t_x ON t(x);"
    "CREATE UNIQUE INDEX t_nx ON t(n, x);"
    "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 4000) "
    "INSERT INTO t SELECT i, CASE WHEN i % 97 = 0 THEN NULL WHEN i BETWEEN 1000 AND 1599 THEN 7 ELSE i % 400 END, "
    "'u' || i, CASE WHEN i % 2 THEN 'Ab' ELSE 'aB' END || (i % 50), 'r' || (i % 100) || substr('   ', 1, i % 3), "
    "i * 0.5, printf('%040d', i) FROM s;"
    // Changes left pending in the index leaves: moved keys, new and deleted entries.
    "UPDATE t SET n = n + 1 WHERE id % 11 = 0;"
    "INSERT INTO t SELECT id + 10000, 7, 'w' || id, 'AB3', 'r5 ', id * 0.5 + 9000, '' FROM t WHERE id % 13 = 0;"
    "DELETE FROM t WHERE id % 17 = 0;";

struct Read {
  const char* sql;
  std::vector<Cell> values;  // each bound to ?1 in turn
};

const std::vector<Read>& reads() {
  static const std::vector<Read> all = {
      {"SELECT id, pad FROM t WHERE n = ?1",
       {Cell::of_integer(5), Cell::of_text("5"), Cell::of_real(5.0), Cell::of_text("5.0"), Cell::of_real(5.5),
        Cell::of_text(" 5"), Cell::null(), Cell::of_integer(7), Cell::of_integer(8), Cell::of_integer(399),
        Cell::of_integer(400), Cell::of_integer(-1), Cell::of_integer(0)}},
      {"SELECT id FROM t WHERE n IS ?1", {Cell::null(), Cell::of_integer(12)}},
      {"SELECT id, n FROM t WHERE u = ?1",
       {Cell::of_text("u5"), Cell::of_text("u5 "), Cell::of_text("U5"), Cell::of_integer(5), Cell::of_text("w13"),
        Cell::of_text("u17"), Cell::null()}},
      {"SELECT id, c FROM t WHERE c = ?1",
       {Cell::of_text("ab3"), Cell::of_text("AB3"), Cell::of_text("ab3 "), Cell::of_text("Ab49"), Cell::null()}},
      {"SELECT id, r FROM t WHERE r = ?1",
       {Cell::of_text("r5"), Cell::of_text("r5   "), Cell::of_text("r5 x"), Cell::of_text("R5"), Cell::null()}},
      {"SELECT id FROM t WHERE x = ?1",
       {Cell::of_real(2.5), Cell::of_text("2.5"), Cell::of_integer(5), Cell::of_text("5"), Cell::of_real(9006.5),
        Cell::of_real(-1.0)}},
      {"SELECT id, x FROM t WHERE n = ?1 AND x = 3.0", {Cell::of_integer(6), Cell::of_text("6"), Cell::of_integer(7)}},
      {"SELECT id FROM t WHERE n = ?1 ORDER BY id DESC", {Cell::of_integer(7), Cell::of_integer(5)}},
      {"SELECT count(*), sum(id) FROM t WHERE n = ?1", {Cell::of_integer(7), Cell::of_integer(6)}},
  };
  return all;
}

// A read without ORDER BY compares its rows as a set, as SQLite promises no order.
bool ordered(const char* sql) { return std::string(sql).find("ORDER BY") != std::string::npos; }

class Both {
 public:
  Both(const std::string& ours_path, const std::string& theirs_path) {
    OpenOptions options;
    options.frames = 64;
    for (int i = 0; i < 2; ++i) {
      auto db = connect::Database::open(ours_path, options);
      if (!db) {
        ADD_FAILURE() << db.error().to_string();
        return;
      }
      opens_.push_back(std::move(*db));
    }
    reader_.emplace(opens_[0].connect());
    other_.emplace(opens_[0].connect());
    elsewhere_.emplace(opens_[1].connect());
    Result<void> made = reader_->execute_batch(kSetup);
    if (!made) ADD_FAILURE() << made.error().to_string();
    for (int i = 0; i < 3; ++i) {
      sqlite_.emplace_back(theirs_path);
      EXPECT_TRUE(sqlite_.back().execute("PRAGMA busy_timeout = 2000").ok());
    }
    EXPECT_TRUE(sqlite_[0].execute("PRAGMA journal_mode = WAL").ok());
    EXPECT_TRUE(sqlite_[0].execute(kSetup).ok());
    for (const Read& read : reads()) {
      auto prepared = reader_->prepare(read.sql);
      if (!prepared) {
        ADD_FAILURE() << read.sql << ": " << prepared.error().to_string();
        return;
      }
      ours_.push_back(std::move(*prepared));
      theirs_.push_back(sqlite_[0].prepare(read.sql));
    }
  }

  bool ready() const { return ours_.size() == reads().size(); }

  // 0: the reading connection, 1: another connection of its open, 2: another open.
  void change(int who, const std::string& sql) {
    connect::Connection& writer = who == 0 ? *reader_ : who == 1 ? *other_ : *elsewhere_;
    Result<void> ours = writer.execute_batch(sql);
    const oracle::Status theirs = sqlite_[static_cast<std::size_t>(who)].execute(sql);
    EXPECT_EQ(ours.has_value(), theirs.ok()) << sql << ": ours " << (ours ? "ok" : ours.error().to_string())
                                             << ", SQLite " << theirs;
  }

  // Every read with every value, each reset, bound and stepped to its end.
  void read_all(const std::string& where) {
    for (std::size_t s = 0; s < ours_.size(); ++s)
      for (const Cell& value : reads()[s].values) compare(s, value, where);
  }

  // Steps the read one row with the first value, then rebinds it to each
  // other value and reads it whole.
  void rebind_between_steps(const std::string& where) {
    for (std::size_t s = 0; s < ours_.size(); ++s) {
      const std::vector<Cell>& values = reads()[s].values;
      ours_[s].reset();
      ASSERT_TRUE(ours_[s].bind(1, oracle::value_of(values.front())));
      Result<bool> first = ours_[s].step();
      ASSERT_TRUE(first) << first.error().to_string();
      for (const Cell& value : values) compare(s, value, where + ", rebound after a step");
    }
  }

 private:
  void compare(std::size_t s, const Cell& value, const std::string& where) {
    ours_[s].reset();
    theirs_[s].reset();
    ASSERT_TRUE(ours_[s].bind(1, oracle::value_of(value)));
    theirs_[s].bind(1, value);
    std::vector<std::string> ours = shown_rows(ours_[s]);
    std::vector<std::string> theirs = shown_rows(theirs_[s]);
    if (!ordered(reads()[s].sql)) {
      std::ranges::sort(ours);
      std::ranges::sort(theirs);
    }
    if (ours == theirs) return;
    ADD_FAILURE() << where << ": " << reads()[s].sql << " with " << oracle::show(value) << ": "
                  << testing::first_difference(ours, theirs);
  }

  std::vector<connect::Database> opens_;
  std::optional<connect::Connection> reader_, other_, elsewhere_;
  std::vector<connect::Statement> ours_;
  std::vector<oracle::Database> sqlite_;
  std::vector<oracle::Statement> theirs_;
};

TEST(IndexPointDifferential, PreparedEqualityReadsMatchAfterEachChange) {
  struct Change {
    int who;
    const char* sql;
  };
  const Change changes[] = {
      {0, "UPDATE t SET n = 5 WHERE id IN (1, 2, 3)"},
      {1, "DELETE FROM t WHERE n = 7 AND id % 5 = 0"},
      {2, "INSERT INTO t VALUES(20001, 5, 'x1', 'ab3', 'r5', 2.5, 'late')"},
      {2, "UPDATE t SET u = 'u5 ', c = 'AB3 ' WHERE id = 6"},
      {0, "BEGIN; UPDATE t SET n = NULL WHERE id BETWEEN 1000 AND 1100; DELETE FROM t WHERE id = 5; COMMIT"},
      {1, "UPDATE t SET x = 3.0, n = 6 WHERE id = 406"},
      {2, "BEGIN; DELETE FROM t WHERE n = 5; ROLLBACK"},
      {2, "DELETE FROM t WHERE n = 399"},
      {0, "INSERT INTO t SELECT id + 30000, 399, 'y' || id, c, r, x + 20000, pad FROM t WHERE id < 300"},
      {2, "VACUUM"},
      {1, "UPDATE t SET n = 7 WHERE id BETWEEN 2000 AND 2600"},
      // A run of equal keys over many leaves, most of them holding changes.
      {2, "UPDATE t SET n = 7 WHERE id BETWEEN 2601 AND 3999 AND id % 3 <> 0"},
  };
  sqlite::test::TempDir dir;
  Both both(dir.file("index_point.tvb"), dir.file("index_point.db"));
  ASSERT_TRUE(both.ready());
  both.read_all("before any change");
  both.rebind_between_steps("before any change");
  for (const Change& c : changes) {
    const std::string where = "after (" + std::to_string(c.who) + ") " + c.sql;
    both.change(c.who, c.sql);
    both.read_all(where);
  }
  both.rebind_between_steps("after every change");
}

}  // namespace
}  // namespace qv::engine
