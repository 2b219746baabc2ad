// Random writes to a full-text table on a file, run on this engine and on
// SQLite side by side: inserts with a given rowid, without one and failing
// multi-row ones, updates of the text and of the rowid, deletes by rowid and
// by MATCH, savepoints, ROLLBACK TO, COMMIT, ROLLBACK and reopening the file.
// After every operation the rows agree with SQLite; after each commit the
// MATCH answers of every query shape and 'integrity-check' do too.
// QV_ROUNDS sets the number of operations (400 by default, 100 in sanitizer
// builds), QV_SEED the seed.
//
// Deliberate differences, kept out of the comparison: a row inserted
// without a rowid takes this engine's number, which SQLite is then given
// (the number after a deleted top row differs); failures compare their
// primary codes only (the texts name the table differently).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/tests/crash_fixture.h"
#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

constexpr const char* kWords[] = {"apple", "apricot", "banana", "berry", "cherry", "date", "elder", "fig", "grape"};

class Fts5Model {
 public:
  explicit Fts5Model(std::uint64_t seed) : random_(seed) {
    char name[] = "/tmp/qv_fts5_model_XXXXXX";
    dir_ = mkdtemp(name);
    path_ = dir_ + "/model.tvb";
    reopen();
    run_both("CREATE VIRTUAL TABLE d USING fts5(a, b)");
  }
  ~Fts5Model() {
    pair_.reset();
    std::filesystem::remove_all(dir_);
  }

  // One random operation; false once a comparison failed.
  bool step() {
    const int pick = static_cast<int>(random_() % 100);
    if (pick < 22) return insert(true);
    if (pick < 34) return insert(false);
    if (pick < 38) return run_both("INSERT INTO d(rowid, a, b) VALUES(" + rowid() + ", '" + text() + "', '" + text() +
                                   "'), (" + rowid() + ", '" + text() + "', NULL)");
    if (pick < 48) return run_both("UPDATE d SET a = '" + text() + "' WHERE rowid = " + rowid());
    if (pick < 52) return run_both("UPDATE d SET rowid = " + rowid() + " WHERE rowid = " + rowid());
    if (pick < 60) return run_both("DELETE FROM d WHERE rowid = " + rowid());
    if (pick < 63) return run_both("DELETE FROM d WHERE d MATCH '" + std::string(word()) + " " + word() + "'");
    if (pick < 70) return transaction_step();
    if (pick < 75 && savepoints_ > 0) {
      run_both(random_() % 2 ? "ROLLBACK TO s" + std::to_string(savepoints_) : "RELEASE s" + std::to_string(savepoints_));
      --savepoints_;
      return true;
    }
    if (pick < 80 && in_batch_) return run_both("SAVEPOINT s" + std::to_string(++savepoints_));
    if (pick < 83 && !in_batch_) {
      reopen();
      return compare_all();
    }
    return compare_queries();
  }

  // The rows, compared after every operation.
  bool rows_agree() {
    ::testing::AssertionResult rows = pair_->same("SELECT rowid, a, b FROM d ORDER BY rowid");
    if (!rows) ADD_FAILURE() << rows.message();
    return static_cast<bool>(rows);
  }
  bool finish() {
    if (in_batch_) run_both("COMMIT");
    in_batch_ = false;
    return compare_all();
  }

 private:
  std::string rowid() { return std::to_string(static_cast<int>(random_() % 60) - 5); }
  const char* word() { return kWords[random_() % std::size(kWords)]; }
  std::string text() {
    std::string out;
    const int n = 1 + static_cast<int>(random_() % 5);
    for (int i = 0; i < n; ++i) out += std::string(i ? " " : "") + word();
    return out;
  }

  void reopen() {
    std::optional<oracle::Database> sqlite;
    if (pair_) sqlite = std::move(pair_->sqlite);
    pair_.reset();
    auto db = connect::Database::open(path_);
    ASSERT_TRUE(db) << db.error().to_string();
    pair_.emplace(std::move(*db));
    if (sqlite) pair_->sqlite = std::move(*sqlite);
  }

  // The statement on both: the same rows, or failures with the same primary code.
  bool run_both(const std::string& sql) {
    const oracle::QueryResult theirs = pair_->sqlite.query(sql);
    Result<Outcome> mine = pair_->connection.query(sql);
    if (theirs.status.ok() != static_cast<bool>(mine)) {
      ADD_FAILURE() << sql << ": ours " << (mine ? std::string("ok") : mine.error().to_string()) << ", SQLite "
                    << theirs.status;
      return false;
    }
    if (!mine && (mine.error().extended_code & 0xFF) != (theirs.status.code & 0xFF)) {
      ADD_FAILURE() << sql << ": ours " << mine.error().to_string() << ", SQLite " << theirs.status;
      return false;
    }
    if (!mine && in_batch_ && sql.starts_with("COMMIT")) in_batch_ = false;
    return true;
  }

  // A row with or without a rowid; without one SQLite is given ours.
  bool insert(bool given) {
    const std::string a = text();
    const std::string b = random_() % 4 ? "'" + text() + "'" : "NULL";
    if (given) return run_both("INSERT INTO d(rowid, a, b) VALUES(" + rowid() + ", '" + a + "', " + b + ")");
    Result<Outcome> mine = pair_->connection.query("INSERT INTO d(a, b) VALUES('" + a + "', " + b + ") RETURNING rowid");
    if (!mine || mine->rows.size() != 1) {
      ADD_FAILURE() << "an insert without a rowid failed: " << (mine ? "no row" : mine.error().to_string());
      return false;
    }
    const std::string number = std::to_string(mine->rows[0][0].view().as_integer());
    const oracle::QueryResult theirs =
        pair_->sqlite.query("INSERT INTO d(rowid, a, b) VALUES(" + number + ", '" + a + "', " + b + ")");
    if (!theirs.status.ok()) {
      ADD_FAILURE() << "our automatic rowid " << number << " is taken in SQLite: " << theirs.status;
      return false;
    }
    return true;
  }

  bool transaction_step() {
    if (!in_batch_) {
      in_batch_ = true;
      savepoints_ = 0;
      return run_both("BEGIN");
    }
    in_batch_ = false;
    savepoints_ = 0;
    if (random_() % 4 == 0) return run_both("ROLLBACK") && compare_all();
    return run_both("COMMIT") && compare_all();
  }

  bool compare_queries() {
    const std::string w1 = word(), w2 = word();
    for (const std::string& query : {w1, w1 + " " + w2, w1 + " OR " + w2, "\"" + w1 + " " + w2 + "\"",
                                     w1.substr(0, 2) + "*", w1 + " NOT " + w2, "a : " + w1, "NEAR(" + w1 + " " + w2 + ", 2)"}) {
      if (!pair_->same("SELECT rowid FROM d WHERE d MATCH '" + query + "' ORDER BY rowid")) {
        ADD_FAILURE() << "MATCH '" << query << "'";
        return false;
      }
    }
    return true;
  }

  bool compare_all() {
    if (!compare_queries()) return false;
    ::testing::AssertionResult rows = pair_->same("SELECT rowid, a, b FROM d ORDER BY rowid");
    if (!rows) {
      ADD_FAILURE() << rows.message();
      return false;
    }
    ::testing::AssertionResult checked = pair_->same("INSERT INTO d(d) VALUES('integrity-check')");
    if (!checked) ADD_FAILURE() << checked.message();
    return static_cast<bool>(checked);
  }

  std::mt19937_64 random_;
  std::string dir_;
  std::string path_;
  std::optional<EnginePair> pair_;
  bool in_batch_ = false;
  int savepoints_ = 0;
};

TEST(Fts5Model, RandomWritesAgreeWithSqlite) {
  const char* rounds_text = std::getenv("QV_ROUNDS");
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
  constexpr int kDefaultRounds = 100;
#else
  constexpr int kDefaultRounds = 400;
#endif
  const int rounds = rounds_text ? std::atoi(rounds_text) : kDefaultRounds;
  std::mt19937_64 seeds = testing::seeded(38);
  Fts5Model model(seeds());
  for (int i = 0; i < rounds; ++i) {
    ASSERT_TRUE(model.step()) << "operation " << i;
    ASSERT_TRUE(model.rows_agree()) << "after operation " << i;
  }
  EXPECT_TRUE(model.finish());
}

}  // namespace
}  // namespace qv::engine
