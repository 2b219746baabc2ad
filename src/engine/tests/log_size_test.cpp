// What of the log stays on disk after a fold: a checkpoint a user asks for,
// and the close's fold, leave one segment holding little more than the
// records the fold itself logs, whatever the log held before; a crash
// anywhere inside the fold loses nothing committed.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "engine/checkpoint.h"
#include "engine/connect.h"
#include "engine/encryption.h"
#include "engine/state.h"
#include "engine/tests/table_dump.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::engine {
namespace {

const DbPath kPath = DbPath::from("log_size.tvb");
constexpr int kRows = 3000;
// A log left by a fold holds its checkpoint record and the images of the catalog's pages.
constexpr std::uint64_t kFoldedLogBytes = 64 * 1024;

void run(connect::Connection& c, const std::string& sql) {
  auto done = c.execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

struct LogFiles {
  std::uint64_t segments = 0;
  std::uint64_t bytes = 0;
};

LogFiles log_files(Vfs& vfs, const wal::Wal& log) {
  LogFiles out;
  for (std::uint64_t s = 1; s <= log.sequence(); ++s) {
    auto file = vfs.open(log.segment_path(s), ::qv::OpenOptions{.kind = FileKind::Wal, .read_only = true});
    if (!file) continue;
    ++out.segments;
    out.bytes += (*file)->file_size().value_or(0);
  }
  return out;
}

// `rows` rows of 500 bytes, committed 100 at a time.
void load(connect::Connection& c, int rows = kRows) {
  run(c, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)");
  for (int i = 0; i < rows; i += 100) {
    run(c, "BEGIN");
    for (int k = i; k < i + 100; ++k) run(c, "INSERT INTO t VALUES(" + std::to_string(k) + ", printf('%.500c', 'x'))");
    run(c, "COMMIT");
  }
}

std::int64_t rows_at(const VfsRef& vfs, const OpenOptions& options = {}) {
  auto db = connect::Database::open_on(vfs, kPath, options);
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return -1;
  auto out = db->connect().query("SELECT count(*) FROM t WHERE length(b) = 500");
  EXPECT_TRUE(out) << out.error().to_string();
  if (!out || out->rows.size() != 1) return -1;
  return out->rows[0][0].view().as_integer();
}

// Every form of PRAGMA wal_checkpoint that runs leaves one segment of a few
// pages, however much the log held; what was committed opens again.
TEST(LogSize, ACheckpointThatRunsLeavesOneSmallSegment) {
  for (const char* mode : {"TRUNCATE", "PASSIVE", "FULL", "RESTART"}) {
    SCOPED_TRACE(mode);
    std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
    {
      auto db = connect::Database::open_on(vfs, kPath);
      ASSERT_TRUE(db);
      connect::Connection c = db->connect();
      load(c);
      const wal::Wal log = db->state().storage().wal();
      ASSERT_GT(log_files(*vfs, log).bytes, std::uint64_t{kRows} * 500);
      auto answer = c.query(std::string("PRAGMA wal_checkpoint(") + mode + ")");
      ASSERT_TRUE(answer) << answer.error().to_string();
      ASSERT_EQ(answer->rows.size(), 1u);
      EXPECT_EQ(answer->rows[0][0].view().as_integer(), 0);  // not busy
      const LogFiles after = log_files(*vfs, log);
      EXPECT_EQ(after.segments, 1u);
      EXPECT_LE(after.bytes, kFoldedLogBytes);
      // A second one with nothing new to fold writes nothing and leaves the same.
      ASSERT_TRUE(c.query("PRAGMA wal_checkpoint(TRUNCATE)"));
      EXPECT_EQ(log_files(*vfs, log).bytes, after.bytes);
      // Writes after it go on in the segment it left.
      run(c, "INSERT INTO t VALUES(" + std::to_string(kRows) + ", printf('%.500c', 'x'))");
    }
    EXPECT_EQ(rows_at(vfs), kRows + 1);
  }
}

// The application's own checkpoint call folds the same way.
TEST(LogSize, TheDatabaseCheckpointCallLeavesOneSmallSegment) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  {
    auto db = connect::Database::open_on(vfs, kPath);
    ASSERT_TRUE(db);
    connect::Connection c = db->connect();
    load(c);
    ASSERT_TRUE(db->checkpoint());
    const LogFiles after = log_files(*vfs, db->state().storage().wal());
    EXPECT_EQ(after.segments, 1u);
    EXPECT_LE(after.bytes, kFoldedLogBytes);
  }
  EXPECT_EQ(rows_at(vfs), kRows);
}

// The last close folds what it owes the same way: the log it leaves is one
// small segment, and the next open replays nothing of the load.
TEST(LogSize, TheCloseLeavesOneSmallSegment) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  std::optional<wal::Wal> log;
  {
    auto db = connect::Database::open_on(vfs, kPath);
    ASSERT_TRUE(db);
    connect::Connection c = db->connect();
    load(c);
    log.emplace(db->state().storage().wal());
    ASSERT_GT(log_files(*vfs, *log).bytes, std::uint64_t{kRows} * 500);
  }
  const LogFiles after = log_files(*vfs, *log);
  EXPECT_EQ(after.segments, 1u);
  EXPECT_LE(after.bytes, kFoldedLogBytes);
  log.reset();
  EXPECT_EQ(rows_at(vfs), kRows);
}

// A small pool that folds often, with or without a key.
OpenOptions small_pool(bool with_key) {
  OpenOptions o;
  o.frames = 64;
  o.fold_after_bytes = 32 << 10;
  if (with_key) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(7);
    o.key = EncryptionKey::raw(bytes);
  }
  return o;
}

// A write failing at each point of a truncating checkpoint or of the close's
// fold, then the power going (losing what was not synced, or keeping a
// random part of it): every committed row is there after the reopen, on a
// plain file and on an encrypted one (whose log files cannot even be opened
// when a power cut left them empty).
TEST(LogSize, APowerCutInsideTheFoldLosesNothing) {
  constexpr int kFewRows = 300;
  for (const bool with_key : {false, true}) {
    for (const bool at_close : {false, true}) {
      bool finished = false;
      for (std::uint64_t k = 1; !finished && k < 400; ++k) {
        for (const bool keep_some : {false, true}) {
          SCOPED_TRACE(std::string(with_key ? "encrypted, " : "plain, ") + (at_close ? "close" : "truncate") +
                       ", write " + std::to_string(k) + (keep_some ? ", some unsynced writes kept" : ""));
          const OpenOptions options = small_pool(with_key);
          auto vfs = qv::testing::FaultVfs::create();
          {
            auto db = connect::Database::open_on(vfs, kPath, options);
            ASSERT_TRUE(db);
            connect::Connection c = db->connect();
            load(c, kFewRows);
            vfs->set_sticky(true);
            vfs->fail_write_after(k);
            if (!at_close) (void)c.query("PRAGMA wal_checkpoint(TRUNCATE)");
          }
          if (vfs->injected_failures() == 0) finished = true;
          if (keep_some) {
            vfs->power_cut_keeping_some(k);
          } else {
            vfs->power_cut();
          }
          vfs->clear_faults();
          EXPECT_EQ(rows_at(vfs, options), kFewRows);
        }
      }
      EXPECT_TRUE(finished) << "the fold never ran to its end";
    }
  }
}

}  // namespace
}  // namespace qv::engine
