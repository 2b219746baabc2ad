// Catching up with another opener's commits, beside SQLite in WAL mode doing
// the same: statements one connection prepared once and runs again after
// each change of the other (rows or schema) give SQLite's rows, and a reader
// between two writers that take turns, each catching up with the other's
// commit before its own, sees every commit whole. Each open is its own
// handles and locks, as another process's would be.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine/tests/engine_pair.h"
#include "engine/state.h"
#include "exec/batch.h"
#include "pool/meta.h"
#include "sqlite-btree/testing/test_support.h"
#include "tree/datum.h"
#include "value/value.h"
#include "wal/record.h"
#include "wal/segment.h"
#include "wal/writer.h"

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

// A reader that caught up once replays only what the other open appends
// after, onto the pool and trees it has: a change of rows alone leaves its
// compiled statements as they were, a change of the schema compiles them
// again, and every run gives SQLite's rows.
TEST(ProcessesCatchUp, AReaderKeepsItsCompiledStatementsWhileOnlyRowsChange) {
  Pair pair("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES(1, 'one'), (2, 'two'), (3, 'three')");
  const std::string text = "SELECT k, v, (SELECT count(*) FROM t) FROM t WHERE k >= ?1 ORDER BY k";
  auto prepared = pair.mine[1].prepare(text);
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  connect::Statement ours = std::move(*prepared);
  oracle::Statement theirs = pair.theirs[1]->prepare(text);
  DatabaseState& reader = pair.ours[1].state();
  struct Change {
    const char* sql;
    bool rows_only;
  };
  const Change changes[] = {
      {"INSERT INTO t VALUES(4, 'four')", false},  // the first catch-up reopens the file
      {"INSERT INTO t VALUES(5, 'five')", true},
      {"UPDATE t SET v = 'uno' WHERE k = 1", true},
      {"INSERT INTO t VALUES(10, 'ten'), (11, 'eleven'), (12, 'twelve')", true},
      {"UPDATE t SET v = printf('%0900d', k) WHERE k > 2", true},
      {"DELETE FROM t WHERE k % 3 = 0", true},
      {"CREATE INDEX tv ON t(v)", false},
      {"INSERT INTO t VALUES(1000, 'thousand')", true},
      {"ALTER TABLE t ADD COLUMN w DEFAULT 7", false},
      {"UPDATE t SET v = 'dos' WHERE k = 2", true},
  };
  ASSERT_EQ(rows_of(ours, 2), rows_of(theirs, 2));
  for (const Change& change : changes) {
    const std::uint64_t compiled = reader.plans().compile_count();
    const std::uint64_t in_place = reader.processes().replays_in_place;
    run(pair.mine[0], change.sql);
    run(*pair.theirs[0], change.sql);
    ASSERT_EQ(rows_of(ours, 2), rows_of(theirs, 2)) << "after " << change.sql;
    // Rows alone are replayed in place, with the plans kept; a schema change
    // compiles them again, in place or reopening.
    if (change.rows_only) {
      EXPECT_EQ(reader.processes().replays_in_place, in_place + 1) << change.sql;
    }
    const bool recompiled = reader.plans().compile_count() > compiled;
    EXPECT_EQ(recompiled, !change.rows_only) << change.sql;
  }
  // What the reader writes next builds on the rows it replayed in place.
  run(pair.mine[1], "INSERT INTO t(v) VALUES('appended')");
  run(*pair.theirs[1], "INSERT INTO t(v) VALUES('appended')");
  EXPECT_EQ(rows_of(ours, 900), rows_of(theirs, 900));
}

// The cases a reader's catch-up must reopen the file for, whatever it read
// before: the other open folded the log, or settled a torn record left at
// its end (which folds); and a transaction open whose records the log holds
// without its end, which the reader resumes over in place once it ends.
TEST(ProcessesCatchUp, AReaderReopensAfterAFoldOrATornTailAndResumesOverAnUnfinishedTransaction) {
  Pair pair("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES(1, 'one')");
  const std::string text = "SELECT count(*), sum(k), max(length(v)) FROM t WHERE k >= ?1";
  auto prepared = pair.mine[1].prepare(text);
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  connect::Statement ours = std::move(*prepared);
  oracle::Statement theirs = pair.theirs[1]->prepare(text);
  DatabaseState& reader = pair.ours[1].state();
  int n = 1;
  auto commit = [&] {
    const std::string insert = "INSERT INTO t VALUES(" + std::to_string(++n) + ", 'row')";
    run(pair.mine[0], insert);
    run(*pair.theirs[0], insert);
  };
  // Two catch-ups: the second one resumes where the first ended.
  auto settle = [&] {
    for (int i = 0; i < 2; ++i) {
      commit();
      ASSERT_EQ(rows_of(ours, 0), rows_of(theirs, 0));
    }
  };
  auto read_reopening = [&](const std::string& after) {
    const std::uint64_t in_place = reader.processes().replays_in_place;
    const std::uint64_t catch_ups = reader.processes().catch_ups;
    EXPECT_EQ(rows_of(ours, 0), rows_of(theirs, 0)) << after;
    EXPECT_EQ(reader.processes().catch_ups, catch_ups + 1) << after;
    EXPECT_EQ(reader.processes().replays_in_place, in_place) << after;
  };

  settle();
  ASSERT_GT(reader.processes().replays_in_place, 0u);
  run(pair.mine[0], "PRAGMA wal_checkpoint");
  run(*pair.theirs[0], "PRAGMA wal_checkpoint");
  commit();
  read_reopening("a fold of the other open");

  settle();
  {
    // Bytes past the last whole record, as a writer killed inside one leaves them.
    const wal::Wal& log = pair.ours[0].state().storage().wal();
    std::FILE* segment = std::fopen(log.segment_path(log.sequence()).bytes().c_str(), "ab");
    ASSERT_NE(segment, nullptr);
    const std::vector<unsigned char> torn(48, 0xA5);
    ASSERT_EQ(std::fwrite(torn.data(), 1, torn.size(), segment), torn.size());
    std::fclose(segment);
  }
  EXPECT_EQ(rows_of(ours, 0), rows_of(theirs, 0)) << "a torn tail";
  commit();  // the writer settles the torn tail
  read_reopening("a torn tail");

  settle();
  // A transaction of several rows whose Commit record is not in the log yet,
  // as a writer leaves one while it appends it: the records before it are
  // in the log, and the reader must not resume past them.
  const wal::Wal& log = pair.ours[0].state().storage().wal();
  const std::string segment = log.segment_path(log.sequence()).bytes();
  const std::uintmax_t before = std::filesystem::file_size(segment);
  run(pair.mine[0], "INSERT INTO t SELECT k + 1000, v FROM t WHERE k < 4");
  run(*pair.theirs[0], "INSERT INTO t SELECT k + 1000, v FROM t WHERE k < 4");
  std::ifstream in(segment, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::size_t commit_at = 0, records = 0;
  for (std::size_t at = before; at < bytes.size();) {
    auto record = wal::Record::decode(ByteSpan(bytes).subspan(at));
    ASSERT_TRUE(record && record->has_value()) << "at " << at;
    if (std::holds_alternative<wal::Commit>((*record)->body)) commit_at = at;
    ++records;
    at += (*record)->length;
  }
  ASSERT_GT(commit_at, static_cast<std::size_t>(before));
  ASSERT_GT(records, 2u);
  std::filesystem::resize_file(segment, commit_at);
  {
    // Beside the unfinished transaction: the rows before it. SQLite's view
    // is taken from before the INSERT.
    oracle::Database earlier(pair.dir.file("catch_up_earlier.db"));
    run(earlier, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
    run(earlier, "ATTACH '" + pair.dir.file("catch_up.db") + "' AS other");
    run(earlier, "INSERT INTO t SELECT * FROM other.t WHERE k < 1000");
    oracle::Statement earlier_read = earlier.prepare(text);
    EXPECT_EQ(rows_of(ours, 0), rows_of(earlier_read, 0)) << "beside an unfinished transaction";
  }
  {
    std::ofstream out(segment, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data() + commit_at), static_cast<std::streamsize>(bytes.size() - commit_at));
  }
  const std::uint64_t in_place = reader.processes().replays_in_place;
  EXPECT_EQ(rows_of(ours, 0), rows_of(theirs, 0)) << "a transaction that was open";
  EXPECT_EQ(reader.processes().replays_in_place, in_place + 1) << "a transaction that was open";
}


// The Commit records of the log from its first segment on, in log order.
std::vector<std::uint64_t> commit_values(const wal::Wal& log) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t sequence = 1; sequence <= log.sequence(); ++sequence) {
    const std::string segment = log.segment_path(sequence).bytes();
    if (!std::filesystem::exists(segment)) continue;
    std::ifstream in(segment, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = wal::segment::kHeaderSize; at < bytes.size();) {
      auto record = wal::Record::decode(ByteSpan(bytes).subspan(at));
      if (!record || !record->has_value()) break;
      if (const auto* commit = std::get_if<wal::Commit>(&(*record)->body)) values.push_back(commit->value);
      at += (*record)->length;
    }
  }
  return values;
}

// A transaction of several rows whose records are in the log without its
// Commit, as the other open leaves it while it appends them: the reader
// catching up meanwhile reads the rows before it, in place, and resumes at
// its first record. Once its Commit is there the next catch-up is in place
// too, with the plans kept and SQLite's rows; cut off for good, it is left
// out, and what the reader writes next follows it in the log.
TEST(ProcessesCatchUp, AReaderResumesInPlaceOverAnUnfinishedTransactionOfTheOther) {
  for (const bool commits : {true, false}) {
    SCOPED_TRACE(commits ? "its Commit follows" : "it is cut off");
    Pair pair("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES(1, 'one'), (2, 'two')");
    const std::string text = "SELECT count(*), sum(k), max(length(v)), group_concat(v) FROM t WHERE k >= ?1";
    auto prepared = pair.mine[1].prepare(text);
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    connect::Statement ours = std::move(*prepared);
    oracle::Statement theirs = pair.theirs[1]->prepare(text);
    DatabaseState& reader = pair.ours[1].state();
    for (int k = 3; k <= 5; ++k) {
      const std::string insert = "INSERT INTO t VALUES(" + std::to_string(k) + ", 'row')";
      run(pair.mine[0], insert);
      run(*pair.theirs[0], insert);
      ASSERT_EQ(rows_of(ours, 0), rows_of(theirs, 0));
    }
    ASSERT_GT(reader.processes().replays_in_place, 0u);
    const std::string before_rows = rows_of(theirs, 0);
    const wal::Wal& log = pair.ours[0].state().storage().wal();
    const std::string segment = log.segment_path(log.sequence()).bytes();
    const std::uintmax_t before = std::filesystem::file_size(segment);
    const std::string insert =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
        "INSERT INTO t SELECT i + 100, printf('%030d', i) FROM n";
    run(pair.mine[0], insert);
    if (commits) run(*pair.theirs[0], insert);
    std::ifstream in(segment, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::size_t commit_at = 0;
    for (std::size_t at = before; at < bytes.size();) {
      auto record = wal::Record::decode(ByteSpan(bytes).subspan(at));
      ASSERT_TRUE(record && record->has_value()) << "at " << at;
      if (std::holds_alternative<wal::Commit>((*record)->body)) commit_at = at;
      at += (*record)->length;
    }
    ASSERT_GT(commit_at, static_cast<std::size_t>(before));
    std::filesystem::resize_file(segment, commit_at);
    const std::uint64_t compiled = reader.plans().compile_count();
    std::uint64_t in_place = reader.processes().replays_in_place;
    EXPECT_EQ(rows_of(ours, 0), before_rows) << "beside the unfinished transaction";
    EXPECT_EQ(reader.processes().replays_in_place, in_place + 1);
    if (commits) {
      std::ofstream out(segment, std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(bytes.data() + commit_at),
                static_cast<std::streamsize>(bytes.size() - commit_at));
    } else {
      run(pair.mine[1], "INSERT INTO t VALUES(6, 'mine')");
      run(*pair.theirs[1], "INSERT INTO t VALUES(6, 'mine')");
    }
    in_place = reader.processes().replays_in_place;
    EXPECT_EQ(rows_of(ours, 0), rows_of(theirs, 0));
    EXPECT_EQ(rows_of(ours, 150), rows_of(theirs, 150));
    // Only the reader's own INSERT compiles anything.
    if (commits) {
      EXPECT_EQ(reader.processes().replays_in_place, in_place + 1);
      EXPECT_EQ(reader.plans().compile_count(), compiled);
    }
    auto fresh = connect::Database::open(pair.dir.file("catch_up.tvb"));
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    connect::Connection fresh_connection = fresh->connect();
    auto fresh_read = fresh_connection.prepare(text);
    ASSERT_TRUE(fresh_read) << fresh_read.error().to_string();
    EXPECT_EQ(rows_of(*fresh_read, 0), rows_of(theirs, 0)) << "a fresh open";
  }
}

// A reader that caught up in place commits after the other's commits: its
// clock was raised past them, so its Commit record comes after theirs in the
// log's order, and the other open, catching up, reads SQLite's rows.
TEST(ProcessesCatchUp, AReaderThatCaughtUpInPlaceCommitsAfterTheOthersCommits) {
  Pair pair("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES(1, 'one')");
  const std::string text = "SELECT count(*), sum(k), group_concat(v) FROM t WHERE k >= ?1";
  auto prepared = pair.mine[1].prepare(text);
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  connect::Statement ours = std::move(*prepared);
  oracle::Statement theirs = pair.theirs[1]->prepare(text);
  DatabaseState& reader = pair.ours[1].state();
  int k = 1;
  for (int round = 0; round < 4; ++round) {
    // The first catch-up of a round reopens (the reader wrote last), the second is in place.
    for (int read = 0; read < 2; ++read) {
      for (int i = 0; i < 3; ++i) {
        const std::string insert = "INSERT INTO t VALUES(" + std::to_string(++k) + ", 'theirs')";
        run(pair.mine[0], insert);
        run(*pair.theirs[0], insert);
      }
      const std::uint64_t in_place = reader.processes().replays_in_place;
      ASSERT_EQ(rows_of(ours, 0), rows_of(theirs, 0)) << "round " << round;
      if (read == 1) {
        EXPECT_EQ(reader.processes().replays_in_place, in_place + 1) << "round " << round;
      }
    }
    const std::string insert = "INSERT INTO t VALUES(" + std::to_string(++k) + ", 'mine')";
    run(pair.mine[1], insert);
    run(*pair.theirs[1], insert);
  }
  auto writer_read = pair.mine[0].prepare(text);
  ASSERT_TRUE(writer_read) << writer_read.error().to_string();
  oracle::Statement theirs_writer_read = pair.theirs[0]->prepare(text);
  EXPECT_EQ(rows_of(*writer_read, 0), rows_of(theirs_writer_read, 0));
  const std::vector<std::uint64_t> commits = commit_values(pair.ours[0].state().storage().wal());
  ASSERT_GT(commits.size(), 24u);
  for (std::size_t i = 1; i < commits.size(); ++i)
    EXPECT_LT(commits[i - 1], commits[i]) << "commit " << i << " of the log";
}

// Rows put, changed and removed by the other open, splits and freed pages
// among them: after each in-place catch-up the reader counts the pages and
// the free ones a fresh open of the file counts.
TEST(ProcessesCatchUp, AReaderCountsThePagesAFreshOpenCountsAfterCatchingUpInPlace) {
  Pair pair("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES(1, 'one')");
  const std::string text = "SELECT count(*), sum(k), sum(length(v)) FROM t WHERE k >= ?1";
  auto prepared = pair.mine[1].prepare(text);
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  connect::Statement ours = std::move(*prepared);
  oracle::Statement theirs = pair.theirs[1]->prepare(text);
  DatabaseState& reader = pair.ours[1].state();
  const char* changes[] = {
      "INSERT INTO t VALUES(2, 'two')",
      "INSERT INTO t VALUES(3, 'three')",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) INSERT INTO t SELECT i + 10, printf('%0400d', i) FROM n",
      "UPDATE t SET v = 'uno' WHERE k = 1",
      "INSERT INTO t VALUES(5000, zeroblob(200000))",
      "UPDATE t SET v = printf('%0400d', k + 1) WHERE k > 100",
      "DELETE FROM t WHERE k = 5000",
      "INSERT INTO t VALUES(4, 'four')",
      "DELETE FROM t WHERE k > 20",
      "INSERT INTO t VALUES(6, 'six')",
  };
  auto count_of = [](connect::Connection& c, const char* pragma) -> std::int64_t {
    auto rows = c.query(pragma);
    if (!rows || rows->rows.empty() || rows->rows[0].empty()) return -1;
    return rows->rows[0][0].view().as_integer();
  };
  for (const char* change : changes) {
    run(pair.mine[0], change);
    run(*pair.theirs[0], change);
    ASSERT_EQ(rows_of(ours, 0), rows_of(theirs, 0)) << change;
  }
  EXPECT_GE(reader.processes().replays_in_place, 6u);
  // The fresh open folds the log: it comes last.
  const std::int64_t pages = count_of(pair.mine[1], "PRAGMA page_count");
  const std::int64_t free = count_of(pair.mine[1], "PRAGMA freelist_count");
  auto fresh = connect::Database::open(pair.dir.file("catch_up.tvb"));
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  connect::Connection fresh_connection = fresh->connect();
  EXPECT_EQ(pages, count_of(fresh_connection, "PRAGMA page_count"));
  EXPECT_EQ(free, count_of(fresh_connection, "PRAGMA freelist_count"));
}

// Whatever the other open does between two statements of a reader, in
// whatever order: commits that grow its log segment, folds that write the
// file's meta record anew and commits after them, a fold that rolls the log
// to a new segment. The reader's next statement reads SQLite's rows and the
// record the file holds, and the one after it (nothing changed) the same.
TEST(ProcessesCatchUp, AReaderSeesEveryCommitAndFoldBetweenTwoStatements) {
  Pair pair("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES(1, 'one')");
  const std::string text = "SELECT count(*), sum(k), max(v) FROM t WHERE k >= ?1";
  auto prepared = pair.mine[1].prepare(text);
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  connect::Statement ours = std::move(*prepared);
  oracle::Statement theirs = pair.theirs[1]->prepare(text);
  DatabaseState& writer = pair.ours[0].state();
  DatabaseState& reader = pair.ours[1].state();
  const char* const kCommit = "commit";
  const char* const kFold = "PRAGMA wal_checkpoint";
  const char* const kRollingFold = "PRAGMA wal_checkpoint(TRUNCATE)";
  const std::vector<std::vector<const char*>> orders = {
      {kCommit},
      {kCommit, kCommit},
      {kFold},
      {kCommit, kFold},
      {kFold, kCommit},
      {kCommit, kFold, kCommit},
      {kCommit, kRollingFold},
      {kCommit, kRollingFold, kCommit},
      {kCommit, kFold, kCommit, kFold, kCommit},
  };
  int n = 1;
  const std::uint64_t first_segment = writer.storage().wal().sequence();
  ASSERT_EQ(rows_of(ours, 0), rows_of(theirs, 0));
  for (int round = 0; round < 2; ++round) {
    for (const std::vector<const char*>& order : orders) {
      std::string steps;
      for (const char* step : order) {
        std::string sql = step;
        if (step == kCommit) {
          const std::string key = std::to_string(++n);
          sql = "INSERT INTO t VALUES(" + key + ", 'row " + key + "')";
        }
        run(pair.mine[0], sql);
        run(*pair.theirs[0], sql);
        steps += sql + "; ";
      }
      ASSERT_EQ(rows_of(ours, 0), rows_of(theirs, 0)) << "after " << steps;
      EXPECT_EQ(reader.database().committed(), writer.database().committed()) << "after " << steps;
      ASSERT_EQ(rows_of(ours, 0), rows_of(theirs, 0)) << "again after " << steps;
    }
  }
  EXPECT_GT(writer.storage().wal().sequence(), first_segment) << "a fold rolled the log";
}
}  // namespace
}  // namespace qv::engine
