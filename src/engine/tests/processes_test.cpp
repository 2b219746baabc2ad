// Two openers of one database file, as two processes would be: two opens in
// this process (each its own file handles and locks) and forked children.
// Each sees the other's commits, in whichever log segment they land, schema
// changes included; a write batch holds the other off; a batch whose reads
// another process overtook is refused when it comes to write; a kill -9 loop
// of two writers on one file keeps every reported commit and nothing
// uncommitted.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine/import/import.h"
#include "engine/processes/file_locks.h"
#include "engine/tests/crash_fixture.h"
#include "pool/busy.h"
#include "pool/journal.h"
#include "vfs/os.h"
#include "wal/segment.h"

namespace qv::engine {
namespace {

struct Dir {
  std::string path;
  Dir() {
    char name[] = "/tmp/qv_processes_XXXXXX";
    path = mkdtemp(name);
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

OpenOptions small() {
  OpenOptions o;
  o.frames = 64;
  o.fold_after_bytes = 64 << 10;
  return o;
}

connect::Database opened(const std::string& path) {
  auto db = connect::Database::open(path, small());
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

std::int64_t number(connect::Connection& c, const std::string& sql) {
  auto out = c.query(sql);
  EXPECT_TRUE(out) << sql << ": " << out.error().to_string();
  if (!out || out->rows.empty()) return -1;
  return out->rows.at(0).at(0).view().as_integer();
}

void run(connect::Connection& c, const std::string& sql) {
  auto done = c.execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

void expect_busy(const Result<std::int64_t>& refused, const std::string& message) {
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), PrimaryCode::Busy);
  EXPECT_EQ(refused.error().message(), message);
}

// Two opens of one file, each with a connection.
struct TwoOpeners {
  Dir dir;
  std::string path = dir.path + "/shared.tvb";
  connect::Database a = opened(path);
  connect::Database b = opened(path);
  connect::Connection ca = a.connect();
  connect::Connection cb = b.connect();
};

TEST(Processes, TwoOpenersTakeTurnsWritingAndReadingEachOthersRows) {
  TwoOpeners two;
  auto& [dir, path, a, b, ca, cb] = two;
  run(ca, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT UNIQUE)");
  run(ca, "INSERT INTO t VALUES(1, 'one')");
  EXPECT_EQ(number(cb, "SELECT count(*) FROM t"), 1);
  run(cb, "INSERT INTO t VALUES(2, 'two')");
  EXPECT_EQ(number(ca, "SELECT sum(k) FROM t"), 3);
  // Many small commits on each side, with folds between them.
  const std::string text(400, 'x');
  for (int i = 3; i < 200; ++i) {
    connect::Connection& writer = i % 2 ? ca : cb;
    connect::Connection& reader = i % 2 ? cb : ca;
    run(writer, "INSERT INTO t VALUES(" + std::to_string(i) + ", '" + text + std::to_string(i) + "')");
    ASSERT_EQ(number(reader, "SELECT count(*) FROM t"), i) << "after row " << i;
  }
  // The UNIQUE index the other opener wrote is the one this one checks.
  auto twice = cb.execute("INSERT INTO t VALUES(500, 'one')");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "UNIQUE constraint failed: t.v");
  EXPECT_EQ(number(cb, "SELECT k FROM t WHERE v = 'two'"), 2);
  // Neither has caught up with its own writes: only with the other's.
  EXPECT_GT(a.state().processes().catch_ups, 0u);
  EXPECT_GT(b.state().processes().catch_ups, 0u);
  const std::uint64_t before = a.state().processes().catch_ups;
  for (int i = 0; i < 20; ++i)
    run(ca, "INSERT INTO t VALUES(" + std::to_string(1000 + i) + ", 'alone" + std::to_string(i) + "')");
  EXPECT_EQ(number(ca, "SELECT count(*) FROM t WHERE k >= 1000"), 20);
  EXPECT_EQ(a.state().processes().catch_ups, before) << "a file only this opener wrote needs no catching up";
}

TEST(Processes, AReaderSeesTheOthersSchemaChanges) {
  TwoOpeners two;
  auto& [dir, path, a, b, ca, cb] = two;
  run(ca, "CREATE TABLE t(x); INSERT INTO t VALUES(1)");
  // A statement prepared before the change binds again after it.
  auto prepared = cb.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  run(ca, "CREATE TABLE u(p INTEGER PRIMARY KEY, q UNIQUE); INSERT INTO u VALUES(7, 'seven'); CREATE INDEX ix ON t(x)");
  EXPECT_EQ(number(cb, "SELECT p FROM u WHERE q = 'seven'"), 7);
  EXPECT_EQ(number(cb, "SELECT count(*) FROM sqlite_schema WHERE name = 'ix'"), 1);
  EXPECT_EQ(number(cb, "SELECT x FROM t INDEXED BY ix WHERE x = 1"), 1);
  run(ca, "DROP TABLE t");
  auto gone = cb.query("SELECT * FROM t");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no such table: t");
  auto step = prepared->step();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(), "no such table: t");
  // The other way round: b's table reaches a.
  run(cb, "CREATE TABLE w(z); INSERT INTO w VALUES(5)");
  EXPECT_EQ(number(ca, "SELECT z FROM w"), 5);
}

TEST(Processes, AWriteBatchHoldsTheOtherOff) {
  TwoOpeners two;
  auto& [dir, path, a, b, ca, cb] = two;
  run(ca, "CREATE TABLE t(x)");
  run(cb, "PRAGMA busy_timeout = 20");
  run(ca, "BEGIN IMMEDIATE");
  // The other may still read what was committed, but not write.
  EXPECT_EQ(number(cb, "SELECT count(*) FROM t"), 0);
  expect_busy(cb.execute("INSERT INTO t VALUES(2)"), "database is locked");
  // BEGIN IMMEDIATE's writes are never refused as stale.
  run(ca, "INSERT INTO t VALUES(1)");
  EXPECT_EQ(number(ca, "SELECT count(*) FROM t"), 1);
  run(ca, "COMMIT");
  run(cb, "INSERT INTO t VALUES(2)");
  EXPECT_EQ(number(ca, "SELECT sum(x) FROM t"), 3);
}

// A pragma that only reads the file, or changes only the connection, takes
// the read lock alone: it runs beside the other's write batch. One that
// writes the file waits for the writer as any write does.
TEST(Processes, PragmasThatOnlyReadRunBesideTheOthersWrite) {
  TwoOpeners two;
  auto& [dir, path, a, b, ca, cb] = two;
  run(ca, "CREATE TABLE t(x PRIMARY KEY, y); CREATE INDEX ty ON t(y); PRAGMA user_version = 7");
  run(cb, "PRAGMA busy_timeout = 20");
  run(ca, "BEGIN IMMEDIATE; INSERT INTO t VALUES(1, 2)");
  for (const char* sql :
       {"PRAGMA table_info(t)", "PRAGMA main.index_list('t')", "PRAGMA index_info(ty)", "PRAGMA database_list",
        "PRAGMA table_list", "PRAGMA integrity_check", "PRAGMA foreign_key_check", "PRAGMA page_count",
        "PRAGMA journal_mode", "PRAGMA cache_size = 50", "PRAGMA foreign_keys = 1"}) {
    auto out = cb.query(sql);
    EXPECT_TRUE(out) << sql << ": " << out.error().to_string();
  }
  EXPECT_EQ(number(cb, "PRAGMA user_version"), 7);
  EXPECT_EQ(number(cb, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(number(cb, "SELECT count(*) FROM pragma_table_info('t')"), 2);
  // Inside a batch they begin no write transaction either.
  run(cb, "BEGIN");
  EXPECT_EQ(number(cb, "SELECT count(*) FROM pragma_index_list('t')"), 2);
  auto info = cb.query("PRAGMA index_xinfo(ty)");
  EXPECT_TRUE(info) << info.error().to_string();
  run(cb, "COMMIT");
  expect_busy(cb.execute("PRAGMA user_version = 8"), "database is locked");
  run(ca, "COMMIT");
  run(cb, "PRAGMA user_version = 8");
  EXPECT_EQ(number(ca, "PRAGMA user_version"), 8);
  EXPECT_EQ(number(cb, "SELECT count(*) FROM t"), 1);
}

// VACUUM rewrites the file in place under the exclusive lock: a reader of
// the other opener holds it off (BUSY once the busy timeout is spent), and
// an idle opener finds the rebuilt content in the same file.
TEST(Processes, VacuumRewritesTheFileTheOtherHasOpen) {
  TwoOpeners two;
  auto& [dir, path, a, b, ca, cb] = two;
  run(ca, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT UNIQUE); CREATE TABLE u(w)");
  run(ca, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
          "INSERT INTO t SELECT i, printf('%0400d', i) FROM n");
  run(ca, "DELETE FROM t WHERE k % 3 <> 0");
  EXPECT_EQ(number(cb, "SELECT count(*) FROM t"), 666);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  run(ca, "VACUUM");
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced, not rewritten";
  EXPECT_LT(after.st_size, before.st_size);
  // The idle opener reads and writes the rebuilt file.
  EXPECT_EQ(number(cb, "SELECT count(*) FROM t WHERE k % 3 = 0"), 666);
  EXPECT_EQ(number(cb, "SELECT k FROM t WHERE v = printf('%0400d', 999)"), 999);
  run(cb, "INSERT INTO u VALUES(1); INSERT INTO t VALUES(1, 'one')");
  EXPECT_EQ(number(ca, "SELECT count(*) FROM t") + number(ca, "SELECT sum(w) FROM u"), 668);
  // A reading batch of the other holds it off; the file stays as it was.
  run(cb, "BEGIN");
  EXPECT_EQ(number(cb, "SELECT count(*) FROM u"), 1);
  run(ca, "PRAGMA busy_timeout = 20");
  expect_busy(ca.execute("VACUUM"), "database is locked");
  EXPECT_EQ(number(cb, "SELECT count(*) FROM t"), 667);
  run(cb, "COMMIT");
  run(ca, "VACUUM");
  EXPECT_EQ(number(cb, "SELECT count(*) FROM t"), 667);
  EXPECT_EQ(number(cb, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
}

TEST(Processes, AStaleWriteInsideABatchIsRefusedWithBusy) {
  TwoOpeners two;
  auto& [dir, path, a, b, ca, cb] = two;
  run(ca, "CREATE TABLE t(x); INSERT INTO t VALUES(1)");
  // BEGIN alone takes no lock: the other's commit before the first read is
  // simply seen.
  run(ca, "BEGIN");
  run(cb, "INSERT INTO t VALUES(2)");
  EXPECT_EQ(number(ca, "SELECT count(*) FROM t"), 2);
  // After the first read, the other commits; the batch's write is refused.
  run(cb, "INSERT INTO t VALUES(3)");
  EXPECT_EQ(number(ca, "SELECT count(*) FROM t"), 2) << "the batch reads what it began reading";
  expect_busy(ca.execute("INSERT INTO t VALUES(4)"), processes::kStaleWriteMessage);
  EXPECT_EQ(std::string(processes::kStaleWriteMessage).size(), 164u);
  EXPECT_NE(std::string(processes::kStaleWriteMessage).find("cannot" + std::string(18, ' ') + "write"),
            std::string::npos);
  run(ca, "ROLLBACK");
  // Run again, the write builds on the other's rows.
  run(ca, "INSERT INTO t VALUES(4)");
  EXPECT_EQ(number(cb, "SELECT sum(x) FROM t"), 10);
}

// A writer of another process that stopped in the middle of writing pages
// into the file left its rollback journal: the next opener to find the file
// changed writes it back and removes it before reading.
TEST(Processes, AJournalLeftBesideTheFileIsWrittenBackBeforeReading) {
  TwoOpeners two;
  auto& [dir, path, a, b, ca, cb] = two;
  run(ca, "CREATE TABLE t(x); INSERT INTO t VALUES(1), (2)");
  EXPECT_EQ(number(cb, "SELECT count(*) FROM t"), 2);
  run(ca, "INSERT INTO t VALUES(3)");
  // The journal holds page 2 as the file has it now, so writing it back
  // changes nothing the log does not redo.
  constexpr std::uint64_t kPage = 2, kPageSize = 8192;
  ByteVec image(kPageSize);
  {
    std::ifstream file(path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(kPage * kPageSize));
    file.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(kPageSize));
    ASSERT_TRUE(file.good());
  }
  pool::Journal journal(OsVfs::create(), DbPath::from(path), pool::JournalMode::Delete, kPageSize);
  ASSERT_TRUE(journal.save(kPage, image));
  ASSERT_TRUE(journal.seal());
  ASSERT_TRUE(std::filesystem::exists(path + "-journal"));
  EXPECT_EQ(number(cb, "SELECT sum(x) FROM t"), 6);
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  run(cb, "INSERT INTO t VALUES(4)");
  EXPECT_EQ(number(ca, "SELECT sum(x) FROM t"), 10);
}

// A file attached to one opener and written by another: the attaching
// side reads the other's rows and tables; locking_mode exclusive keeps
// the lock a statement took, so the other waits.
TEST(Processes, AnAttachedFileChangedByTheOtherIsCaughtUp) {
  TwoOpeners two;
  auto& [dir, path, a, b, ca, cb] = two;
  const std::string other = dir.path + "/other.tvb";
  run(ca, "ATTACH '" + other + "' AS x; CREATE TABLE x.t(v)");
  connect::Database c = opened(other);
  connect::Connection cc = c.connect();
  run(cc, "INSERT INTO t VALUES(1), (2); CREATE TABLE u(w); INSERT INTO u VALUES(9)");
  EXPECT_EQ(number(ca, "SELECT sum(v) FROM x.t"), 3);
  EXPECT_EQ(number(ca, "SELECT w FROM x.u"), 9);
  run(ca, "INSERT INTO x.t VALUES(3)");
  EXPECT_EQ(number(cc, "SELECT sum(v) FROM t"), 6);

  run(cc, "PRAGMA busy_timeout = 20; PRAGMA locking_mode = exclusive");
  EXPECT_EQ(number(cc, "SELECT count(*) FROM t"), 3);
  run(ca, "PRAGMA busy_timeout = 20");
  expect_busy(ca.execute("INSERT INTO x.t VALUES(4)"), "database is locked");
}

// A forked child and the parent take turns through a pipe: each writes a
// row, then waits for the other's.
TEST(Processes, AForkedChildAndTheParentTakeTurns) {
  Dir dir;
  const std::string path = dir.path + "/fork.tvb";
  {
    connect::Database a = opened(path);
    connect::Connection ca = a.connect();
    run(ca, "CREATE TABLE t(k INTEGER PRIMARY KEY, who TEXT)");
  }
  int to_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  constexpr int kTurns = 20;
  const auto [child, from_child] = testing::spawn([&](int report) {
    close(to_child[1]);
    auto db = connect::Database::open(path, small());
    if (!db) _exit(2);
    connect::Connection c = db->connect();
    for (int turn = 0; turn < kTurns; ++turn) {
      char go = 0;
      if (read(to_child[0], &go, 1) != 1) _exit(3);
      auto seen = c.query("SELECT count(*) FROM t");
      if (!seen || seen->rows.at(0).at(0).view().as_integer() != 2 * turn + 1) _exit(4);
      if (!c.execute_batch("INSERT INTO t VALUES(" + std::to_string(2 * turn + 2) + ", 'child')")) _exit(5);
      if (write(report, &go, 1) != 1) _exit(6);
    }
    _exit(0);
  });
  close(to_child[0]);
  ASSERT_GE(child, 0);
  connect::Database a = opened(path);
  connect::Connection ca = a.connect();
  bool in_step = true;
  for (int turn = 0; turn < kTurns && in_step; ++turn) {
    ASSERT_EQ(number(ca, "SELECT count(*) FROM t"), 2 * turn);
    run(ca, "INSERT INTO t VALUES(" + std::to_string(2 * turn + 1) + ", 'parent')");
    char go = 1;
    ASSERT_EQ(write(to_child[1], &go, 1), 1);
    in_step = read(from_child, &go, 1) == 1;
  }
  close(to_child[1]);
  close(from_child);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child saw another count or failed";
  EXPECT_EQ(number(ca, "SELECT count(*) FROM t WHERE who = 'child'"), kTurns);
  EXPECT_EQ(number(ca, "SELECT count(*) FROM t"), 2 * kTurns);
}

// A writer of another process committing back to back, with no pause
// between its commits, holds the write lock nearly all the time: an open
// does not wait for it, but replays the log under the read lock and sees
// every commit the writer made so far.
TEST(Processes, AWriterCommittingBackToBackDoesNotStarveAnOpen) {
  Dir dir;
  const std::string path = dir.path + "/busy.tvb";
  const std::string stop = dir.path + "/stop";
  {
    connect::Database a = opened(path);
    connect::Connection ca = a.connect();
    run(ca, "CREATE TABLE t(k INTEGER PRIMARY KEY)");
  }
  const auto [child, from_child] = testing::spawn([&](int report) {
    auto db = connect::Database::open(path, small());
    if (!db) _exit(2);
    connect::Connection c = db->connect();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::int64_t k = 1; !std::filesystem::exists(stop); ++k) {
      if (std::chrono::steady_clock::now() > give_up) _exit(3);
      if (!c.execute("INSERT INTO t VALUES(" + std::to_string(k) + ")")) _exit(4);
      // The parent is told once some rows are in.
      if (k == 20 && write(report, &k, sizeof k) != sizeof k) _exit(5);
    }
    _exit(0);
  });
  ASSERT_GE(child, 0);
  std::int64_t first = 0;
  ASSERT_EQ(read(from_child, &first, sizeof first), static_cast<ssize_t>(sizeof first));
  std::int64_t seen = 0;
  for (int round = 0; round < 5; ++round) {
    // A wait a polling lock would lose against the writer.
    auto db = pool::file::with_open_busy_millis(300, [&] { return connect::Database::open(path, small()); });
    ASSERT_TRUE(db) << "round " << round << ": " << db.error().to_string();
    connect::Connection c = db->connect();
    auto read = c.query("SELECT count(*), max(k) FROM t");
    ASSERT_TRUE(read) << read.error().to_string();
    const std::int64_t count = read->rows.at(0).at(0).view().as_integer();
    EXPECT_GE(count, std::max<std::int64_t>(seen, 20)) << "round " << round;
    EXPECT_EQ(read->rows.at(0).at(1).view().as_integer(), count) << "the rows seen are a prefix of the writer's";
    seen = count;
  }
  { std::ofstream(stop) << "stop"; }
  close(from_child);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the writer failed";
  // The writer's last commits, folded or not, are all there at the next open.
  connect::Database a = opened(path);
  connect::Connection ca = a.connect();
  EXPECT_EQ(number(ca, "SELECT max(k) - count(*) FROM t"), 0);
  EXPECT_GE(number(ca, "SELECT count(*) FROM t"), seen);
}

// The open tries the write lock without waiting, yet what waits for a lock
// later (statements, folds) waits the busy timeout of the open, whether it
// replayed the log as the writer or for reading beside another writer.
TEST(Processes, AnOpenKeepsItsBusyTimeoutForLaterWaits) {
  Dir dir;
  const std::string path = dir.path + "/wait.tvb";
  connect::Database a = opened(path);
  connect::Connection ca = a.connect();
  run(ca, "CREATE TABLE t(x)");
  for (const bool beside_a_writer : {false, true}) {
    if (beside_a_writer) run(ca, "BEGIN IMMEDIATE; INSERT INTO t VALUES(1)");
    auto b = pool::file::with_open_busy_millis(1234, [&] { return connect::Database::open(path, small()); });
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(b->state().database().busy_millis(), 1234u) << beside_a_writer;
    EXPECT_EQ(b->state().database().pool().busy_millis(), 1234u) << beside_a_writer;
  }
  run(ca, "COMMIT");
}

// PRAGMA busy_timeout is the wait of every later lock: statements' and the
// folds' alike, through a catch-up with the other's commits, a VACUUM and an
// ATTACH. A fold held off by the other's read gives up within it.
TEST(Processes, BusyTimeoutIsTheWaitOfFoldsToo) {
  TwoOpeners two;
  auto& [dir, path, a, b, ca, cb] = two;
  run(ca, "CREATE TABLE t(x)");
  run(ca, "PRAGMA busy_timeout = 40");
  auto waits = [&](DatabaseState& state) {
    return std::pair{state.database().busy_millis(), state.database().pool().busy_millis()};
  };
  const std::pair<std::uint64_t, std::uint64_t> forty{40, 40};
  EXPECT_EQ(waits(a.state()), forty);
  const std::uint64_t caught = a.state().processes().catch_ups;
  run(cb, "INSERT INTO t VALUES(1)");
  EXPECT_EQ(number(ca, "SELECT count(*) FROM t"), 1);
  EXPECT_GT(a.state().processes().catch_ups, caught);
  EXPECT_EQ(waits(a.state()), forty) << "after catching up";
  run(ca, "VACUUM");
  EXPECT_EQ(waits(a.state()), forty) << "after VACUUM";
  EXPECT_EQ(number(ca, "PRAGMA busy_timeout"), 40);
  run(ca, "ATTACH '" + dir.path + "/aux.tvb' AS aux");
  ASSERT_NE(a.state().attached_at(2), nullptr);
  EXPECT_EQ(waits(*a.state().attached_at(2)), forty) << "the attached file";
  // The other reads in a batch; the fold of what this one wrote waits the
  // busy timeout for it, not the open's default.
  run(ca, "INSERT INTO t VALUES(2)");
  run(cb, "BEGIN");
  EXPECT_EQ(number(cb, "SELECT count(*) FROM t"), 2);
  const auto began = std::chrono::steady_clock::now();
  auto folded = a.checkpoint();
  const auto spent = std::chrono::steady_clock::now() - began;
  EXPECT_LT(spent, std::chrono::milliseconds(2000)) << "the fold waited past the busy timeout";
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().code(), PrimaryCode::Busy);
  run(cb, "COMMIT");
  EXPECT_EQ(number(cb, "SELECT count(*) FROM t"), 2);
}

// A new key is written while no other connection reads the file: a reader
// holds the change off (BUSY once the busy timeout is spent, the old key
// still opening the file), and once it has gone the change goes through.
TEST(Processes, ARekeyWaitsForTheOthersReadToEnd) {
  Dir dir;
  const std::string path = dir.path + "/keyed.tvb";
  auto keyed = [](char fill) {
    OpenOptions o = small();
    o.key = EncryptionKey::parse(std::string_view("x'" + std::string(64, fill) + "'"));
    return o;
  };
  auto a = connect::Database::open(path, keyed('1'));
  ASSERT_TRUE(a) << a.error().to_string();
  connect::Connection ca = a->connect();
  run(ca, "CREATE TABLE t(x); INSERT INTO t VALUES(1), (2)");
  // Folded: the change has nothing to fold first, only headers to rewrite.
  ASSERT_TRUE(a->checkpoint());
  auto b = connect::Database::open(path, keyed('1'));
  ASSERT_TRUE(b) << b.error().to_string();
  connect::Connection cb = b->connect();
  run(cb, "BEGIN");
  EXPECT_EQ(number(cb, "SELECT count(*) FROM t"), 2);
  run(ca, "PRAGMA busy_timeout = 20");
  expect_busy(ca.execute("PRAGMA rekey = \"x'" + std::string(64, '2') + "'\""), "database is locked");
  EXPECT_EQ(number(cb, "SELECT sum(x) FROM t"), 3) << "the reader still reads under the old key";
  run(cb, "COMMIT");
  ASSERT_TRUE(ca.execute("PRAGMA rekey = \"x'" + std::string(64, '2') + "'\""));
  EXPECT_EQ(number(ca, "SELECT sum(x) FROM t"), 3);
  auto old_key = connect::Database::open(path, keyed('1'));
  ASSERT_FALSE(old_key);
  EXPECT_EQ(old_key.error().code(), PrimaryCode::NotADb);
  auto new_key = connect::Database::open(path, keyed('2'));
  ASSERT_TRUE(new_key) << new_key.error().to_string();
}

// An encrypted file opened without its key fails at once with NOTADB and
// says why; before, the open took the unreadable header for a file being
// made and waited out the busy timeout.
TEST(Processes, AnEncryptedFileOpenedWithoutItsKeyFailsAtOnce) {
  Dir dir;
  const std::string path = dir.path + "/secret.tvb";
  {
    OpenOptions o = small();
    o.key = EncryptionKey::parse(std::string_view("x'" + std::string(64, '7') + "'"));
    auto made = connect::Database::open(path, o);
    ASSERT_TRUE(made) << made.error().to_string();
    ASSERT_TRUE(made->connect().execute_batch("CREATE TABLE t(x)"));
  }
  const auto began = std::chrono::steady_clock::now();
  auto refused = pool::file::with_open_busy_millis(120000, [&] { return connect::Database::open(path, small()); });
  const auto spent = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().extended_code, code::kNotADb);
  EXPECT_EQ(refused.error().message(),
            "this database is encrypted. Open it with its key: --key-file, the QUORVANDEL_KEY environment variable, "
            "or a driver's key option");
  EXPECT_LT(spent, std::chrono::seconds(60)) << "the open waited for the busy timeout";
}

// Every open marks the file until it closes, so an import does not replace
// a copy an idle connection of another process has open (that connection
// would go on writing into the new file's log); also when that process was
// forked while this one had the copy open (it inherits this process's lock
// table but none of its locks).
TEST(Processes, AnImportGivesWayToAnIdleConnectionOfAnotherProcess) {
  for (const bool open_at_fork : {false, true}) {
    SCOPED_TRACE(open_at_fork ? "forked while the copy is open here" : "forked with the copy closed here");
    Dir dir;
    const std::string source = dir.path + "/source.db";
    const std::string copy = dir.path + "/copy.tvb";
    {
      oracle::Database theirs(source);
      ASSERT_TRUE(theirs.execute("CREATE TABLE s(v); INSERT INTO s VALUES('imported')").ok());
    }
    std::optional<connect::Database> here(opened(copy));
    {
      connect::Connection c = here->connect();
      run(c, "CREATE TABLE old(x); INSERT INTO old VALUES(1)");
    }
    if (!open_at_fork) here.reset();
    int to_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    const auto [child, from_child] = testing::spawn([&](int report) {
      close(to_child[1]);
      auto db = connect::Database::open(copy, small());
      if (!db || !db->ready()) _exit(2);
      char byte = 1;
      if (write(report, &byte, 1) != 1) _exit(3);
      // Idle: no statement runs, so no lock is held, until the parent says.
      if (read(to_child[0], &byte, 1) != 1) _exit(4);
      auto rows = db->connect().query("SELECT count(*) FROM old");
      _exit(rows && rows->rows.at(0).at(0).view().as_integer() == 1 ? 0 : 5);
    });
    close(to_child[0]);
    ASSERT_GE(child, 0);
    char byte = 0;
    ASSERT_EQ(read(from_child, &byte, 1), 1);
    here.reset();
    auto refused = import::import_into(source, copy, 32768, 64);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().extended_code & 0xFF, code::kBusy);
    ASSERT_EQ(write(to_child[1], &byte, 1), 1);
    close(to_child[1]);
    close(from_child);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the idle connection lost its file";
    // Closed everywhere: the copy is replaced.
    auto imported = import::import_into(source, copy, 32768, 64);
    ASSERT_TRUE(imported) << imported.error().to_string();
    connect::Database replaced = opened(copy);
    connect::Connection c = replaced.connect();
    EXPECT_EQ(number(c, "SELECT count(*) FROM sqlite_schema WHERE name = 's'"), 1);
  }
}

// Two writers on one file killed with SIGKILL at random moments: each
// reports the key of every row it committed; after every round the file
// reopens with every reported row and no row beyond the one each child may
// have committed without reporting.
[[noreturn]] void write_forever(const std::string& path, int writer, int report) {
  // The open waits for the other writer's lock as long as its statements do:
  // on a loaded machine a fold can hold it past the default wait.
  auto db = pool::file::with_open_busy_millis(10000, [&] { return connect::Database::open(path, small()); });
  if (!db) {
    std::fprintf(stderr, "writer %d could not open: %s\n", writer, db.error().to_string().c_str());
    _exit(2);
  }
  connect::Connection c = db->connect();
  if (auto set = c.execute_batch("PRAGMA busy_timeout = 10000"); !set) {
    std::fprintf(stderr, "writer %d could not set its busy timeout: %s\n", writer, set.error().to_string().c_str());
    _exit(3);
  }
  const std::string text(200, static_cast<char>('a' + writer));
  for (std::int64_t n = 0;; ++n) {
    // Each writer's keys: its own residue mod 2, above what it wrote before.
    auto top = c.query("SELECT coalesce(max(k), -1) FROM t WHERE k % 2 = " + std::to_string(writer));
    if (!top) _exit(4);
    const std::int64_t key = top->rows.at(0).at(0).view().as_integer() < 0
                                 ? writer
                                 : top->rows.at(0).at(0).view().as_integer() + 2;
    const bool batch = n % 3 == 0;
    std::string sql = "INSERT INTO t VALUES(" + std::to_string(key) + ", '" + text + "')";
    if (batch) sql = "BEGIN IMMEDIATE; " + sql + "; UPDATE t SET v = v WHERE k = " + std::to_string(key) + "; COMMIT";
    auto done = c.execute_batch(sql);
    if (!done) {
      if (batch) (void)c.execute_batch("ROLLBACK");
      if (done.error().code() == PrimaryCode::Busy) continue;
      _exit(5);
    }
    if (write(report, &key, sizeof key) != sizeof key) _exit(6);
    // A pause between commits: a statement's lock wait polls, and a writer
    // that takes the lock again at once could keep the other's writes out
    // (an open no longer waits for it).
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(Processes, TwoWritersKilledAtRandomKeepEveryReportedCommit) {
  Dir dir;
  const std::string path = dir.path + "/kill.tvb";
  {
    connect::Database a = opened(path);
    connect::Connection ca = a.connect();
    run(ca, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
  }
  std::mt19937_64 rng = testing::seeded();
  std::int64_t reported[2] = {-1, -1};
  for (int round = 0; round < 5; ++round) {
    std::pair<pid_t, int> children[2];
    for (int w = 0; w < 2; ++w) children[w] = testing::spawn([&](int fd) { write_forever(path, w, fd); });
    // Each child is killed once it reported a commit of this round (slow
    // under sanitizers), after a random while more.
    for (int w = 0; w < 2; ++w) {
      auto [child, fd] = children[w];
      std::int64_t key = 0;
      if (read(fd, &key, sizeof key) == sizeof key) reported[w] = std::max(reported[w], key);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 80));
    for (int w = 0; w < 2; ++w) kill(children[w].first, SIGKILL);
    for (int w = 0; w < 2; ++w) {
      auto [child, fd] = children[w];
      std::int64_t key = 0;
      while (read(fd, &key, sizeof key) == sizeof key) reported[w] = std::max(reported[w], key);
      close(fd);
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "writer " << w << " ended by itself with " << WEXITSTATUS(status);
    }
    connect::Database a = opened(path);
    connect::Connection ca = a.connect();
    for (int w = 0; w < 2; ++w) {
      const std::string mine = " FROM t WHERE k % 2 = " + std::to_string(w);
      const std::int64_t count = number(ca, "SELECT count(*)" + mine);
      const std::int64_t top = number(ca, "SELECT coalesce(max(k), -1)" + mine);
      EXPECT_GE(top, reported[w]) << "a reported commit of writer " << w << " was lost in round " << round;
      EXPECT_LE(top, reported[w] + 2) << "round " << round;
      EXPECT_EQ(count, top < 0 ? 0 : (top - w) / 2 + 1)
          << "writer " << w << "'s rows are not a prefix in round " << round;
      reported[w] = top;
    }
    EXPECT_EQ(number(ca, "SELECT count(*) FROM t WHERE length(v) <> 200"), 0);
  }
  EXPECT_GT(reported[0], 0);
  EXPECT_GT(reported[1], 0);
}

// The log's segment files beside the database, in order.
std::vector<std::filesystem::path> segments(const std::string& database) {
  std::vector<std::filesystem::path> out;
  const std::string prefix = std::filesystem::path(database).filename().string() + "-wal.";
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(database).parent_path()))
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// One opener fills its open segment up to the limit and stops there: the
// next record of either opener starts a new segment. The other opener's
// commit then lands wholly in a segment the first never had open, and the
// first one's next statement still sees it (the segment it has open did not
// move on at all).
TEST(Processes, ACommitInASegmentTheOtherRolledToIsSeen) {
  constexpr std::uint64_t kLimit = 16384;
  Dir dir;
  const std::string path = dir.path + "/rolled.tvb";
  OpenOptions o;
  o.frames = 64;
  o.log_segment_bytes = kLimit;
  o.synchronous = wal::Synchronous::Normal;
  o.fold_after_bytes = 1ull << 30;  // no fold: the meta stays as it is
  auto a = connect::Database::open(path, o);
  ASSERT_TRUE(a) << a.error().to_string();
  auto b = connect::Database::open(path, o);
  ASSERT_TRUE(b) << b.error().to_string();
  connect::Connection ca = a->connect();
  connect::Connection cb = b->connect();
  run(ca, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
  EXPECT_EQ(number(cb, "SELECT count(*) FROM t"), 0);
  std::int64_t rows = 0;
  for (int round = 0; round < 3; ++round) {
    // a commits until its open segment holds the limit: a record goes to a
    // new segment only when the open one already holds it, and each of these
    // commits fills one 512-byte block, so a's last commit ends the segment
    // it filled.
    while (std::filesystem::file_size(segments(path).back()) < kLimit + wal::segment::kHeaderSize) {
      ASSERT_LT(rows, 1000) << "the segment never ended with a commit";
      ++rows;
      run(ca, "INSERT INTO t VALUES(" + std::to_string(rows) + ", '" + std::string(200, 'a') + "')");
    }
    const std::size_t filled = segments(path).size();
    // b catches up, then commits: its first record starts the next segment.
    ASSERT_EQ(number(cb, "SELECT count(*) FROM t"), rows);
    ++rows;
    run(cb, "INSERT INTO t VALUES(" + std::to_string(rows) + ", 'b')");
    ASSERT_EQ(segments(path).size(), filled + 1) << "b's commit was to start a segment of its own";
    EXPECT_EQ(number(ca, "SELECT count(*) FROM t"), rows) << "round " << round;
    EXPECT_EQ(number(ca, "SELECT k FROM t WHERE v = 'b' ORDER BY k DESC LIMIT 1"), rows) << "round " << round;
  }
}

// A read-only open reads the log through a copy it replayed in memory: the
// other opener's commits after it, in the segment the copy ends in and in
// the segments after it, are seen by its next statement, and a statement
// after none reopens nothing.
TEST(Processes, AReadOnlyOpenSeesEachCommitOfTheOther) {
  Dir dir;
  const std::string path = dir.path + "/read_only.tvb";
  OpenOptions o = small();
  o.log_segment_bytes = 16384;
  o.fold_after_bytes = 1ull << 30;
  auto a = connect::Database::open(path, o);
  ASSERT_TRUE(a) << a.error().to_string();
  connect::Connection ca = a->connect();
  run(ca, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES(1, 'one')");
  o.read_only = true;
  auto b = connect::Database::open(path, o);
  ASSERT_TRUE(b) << b.error().to_string();
  connect::Connection cb = b->connect();
  ASSERT_EQ(number(cb, "SELECT count(*) FROM t"), 1);
  const std::size_t first_segments = segments(path).size();
  for (int k = 2; k <= 80; ++k) {
    run(ca, "INSERT INTO t VALUES(" + std::to_string(k) + ", '" + std::string(300, 'x') + "')");
    ASSERT_EQ(number(cb, "SELECT count(*) FROM t"), k);
    const std::uint64_t reopened = b->state().processes().catch_ups;
    ASSERT_EQ(number(cb, "SELECT max(k) FROM t"), k);
    EXPECT_EQ(b->state().processes().catch_ups, reopened) << "nothing changed between the two reads";
  }
  EXPECT_GT(segments(path).size(), first_segments) << "the commits were to reach later segments";
  auto refused = cb.execute("INSERT INTO t VALUES(100, 'b')");
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace qv::engine
