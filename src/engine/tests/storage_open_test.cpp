// The storage side of opening and folding: a new file appears only whole,
// PRAGMA wal_checkpoint's fold and answers, and databases encrypted at rest
// opened with their key.

#include <gtest/gtest.h>

#include <array>

#include "engine/checkpoint.h"
#include "engine/connect.h"
#include "engine/encryption.h"
#include "engine/spill.h"
#include "engine/tests/table_dump.h"
#include "pool/file.h"
#include "vfs/memory.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::engine {
namespace {

const DbPath kPath = DbPath::from("storage.tvb");

void run(connect::Connection& c, const std::string& sql) {
  auto done = c.execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

std::optional<testing::Dump> dump_at(const VfsRef& vfs, const OpenOptions& options = {}) {
  auto db = connect::Database::open_on(vfs, kPath, options);
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return std::nullopt;
  connect::Connection c = db->connect();
  return testing::dump_of(c);
}

// What a creator that died left under the staging name is built afresh;
// nothing of it stays beside the new file.
TEST(StorageOpen, AStagingFileLeftByADeadCreatorIsBuiltAfresh) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  const DbPath staging = pool::Database::staging_path(kPath);
  {
    qv::OpenOptions o;
    o.create = true;
    auto f = vfs->open(staging, o);
    ASSERT_TRUE(f);
    const ByteVec junk(20000, 0x5a);
    ASSERT_TRUE((*f)->write_all_at(0, junk));
  }
  {
    auto db = connect::Database::open_on(vfs, kPath);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    run(c, "CREATE TABLE t(a); INSERT INTO t VALUES(1)");
  }
  EXPECT_FALSE(*vfs->access(staging, AccessKind::Exists));
  EXPECT_EQ(dump_at(vfs), (testing::Dump{"table t", "(INTEGER 1)"}));
  // A new file is made only where there is none.
  auto again = DatabaseState::create(vfs, kPath, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), PrimaryCode::CantOpen);
}

TEST(StorageOpen, CheckpointModesParse) {
  const std::pair<const char*, std::optional<CheckpointMode>> cases[] = {
      {"passive", CheckpointMode::Passive}, {"Full", CheckpointMode::Full},  {"RESTART", CheckpointMode::Restart},
      {"TRUNCATE", CheckpointMode::Truncate}, {" full", std::nullopt},     {"2", std::nullopt},
      {"", std::nullopt},                     {"truncated", std::nullopt},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(checkpoint::parse_mode(text), mode) << text;
}

// Outside journal mode wal every form answers (0, -1, -1) and folds: the
// segments before the fold go, and what was committed opens again.
TEST(StorageOpen, CheckpointFoldsAndAnswersAsOutsideWalMode) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  {
    auto db = connect::Database::open_on(vfs, kPath);
    ASSERT_TRUE(db);
    connect::Connection c = db->connect();
    run(c, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)");
    for (const CheckpointMode mode :
         {CheckpointMode::Passive, CheckpointMode::Full, CheckpointMode::Restart, CheckpointMode::Truncate}) {
      run(c, "INSERT INTO t(b) VALUES(printf('%.500c', 'x'))");
      DatabaseState& state = db->state();
      const std::uint64_t before = state.storage().wal().sequence();
      auto counts = checkpoint_with(state, mode);
      ASSERT_TRUE(counts) << counts.error().to_string();
      EXPECT_EQ(*counts, (CheckpointCounts{0, -1, -1}));
      EXPECT_GT(state.storage().wal().sequence(), before);
      EXPECT_FALSE(*vfs->access(state.storage().wal().segment_path(before), AccessKind::Exists));
    }
    // A transaction that has written holds its pages: refused, and it goes on.
    run(c, "BEGIN; INSERT INTO t(b) VALUES('in')");
    auto locked = checkpoint_with(db->state(), CheckpointMode::Full);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code(), PrimaryCode::Locked);
    EXPECT_EQ(locked.error().detail(), "database table is locked");
    run(c, "COMMIT");
    // So is one whose only write a failed statement undid.
    run(c, "BEGIN");
    ASSERT_FALSE(c.execute_batch("INSERT INTO t VALUES(100, 'new'), (1, 'taken')"));
    auto undone = checkpoint_with(db->state(), CheckpointMode::Passive);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().code(), PrimaryCode::Locked);
    run(c, "ROLLBACK");
  }
  auto got = dump_at(vfs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 6u);  // the table line and five rows
}

EncryptionKey raw_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return EncryptionKey::raw(bytes);
}

OpenOptions with_key(EncryptionKey key) {
  OpenOptions o;
  o.key = std::move(key);
  return o;
}

// Inside a transaction that has not written the fold runs at once; what the
// transaction writes after it, and the catalog, survive a power cut once
// committed.
TEST(StorageOpen, ACheckpointInsideAnUnwrittenTransactionFoldsAtOnce) {
  auto vfs = qv::testing::FaultVfs::create();
  {
    auto db = connect::Database::open_on(vfs, kPath);
    ASSERT_TRUE(db);
    connect::Connection c = db->connect();
    run(c, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); INSERT INTO t VALUES(1, 'one')");
    run(c, "BEGIN");
    DatabaseState& state = db->state();
    const std::uint64_t before = state.storage().wal().sequence();
    auto counts = checkpoint_with(state, CheckpointMode::Passive);
    ASSERT_TRUE(counts) << counts.error().to_string();
    EXPECT_FALSE(*vfs->access(state.storage().wal().segment_path(before), AccessKind::Exists));
    run(c, "CREATE TABLE u(x); INSERT INTO u VALUES('in'); INSERT INTO t VALUES(2, 'two'); COMMIT");
    // No clean close: the fold at the close fails, then the power goes.
    vfs->set_sticky(true);
    vfs->fail_write_after(1);
  }
  vfs->power_cut();
  vfs->clear_faults();
  EXPECT_EQ(dump_at(vfs),
            (testing::Dump{"table t", "(INTEGER 1, TEXT 'one')", "(INTEGER 2, TEXT 'two')", "table u", "(TEXT 'in')"}));
}

// A close with nothing logged since the last fold writes nothing; one after
// a commit folds.
TEST(StorageOpen, ACloseFoldsOnlyWhatIsOwed) {
  auto vfs = qv::testing::FaultVfs::create();
  // The writes of a session after its open finished (the first call
  // finishes it), its close included.
  auto session = [&](const char* sql) {
    std::uint64_t opened = 0;
    {
      auto db = connect::Database::open_on(vfs, kPath);
      EXPECT_TRUE(db);
      if (!db) return std::uint64_t{0};
      EXPECT_TRUE(db->recovery_report());
      opened = vfs->writes();
      EXPECT_TRUE(db->connect().execute_batch(sql)) << sql;
    }
    return vfs->writes() - opened;
  };
  EXPECT_GT(session("CREATE TABLE t(a)"), 0u);
  EXPECT_EQ(session("SELECT count(*) FROM t"), 0u);
  EXPECT_GT(session("INSERT INTO t VALUES(1)"), 0u);
  EXPECT_EQ(dump_at(vfs), (testing::Dump{"table t", "(INTEGER 1)"}));
}

// A database made with a key opens only with it; the key is checked against
// the file before the open, and a wrong one reads as no database.
TEST(StorageOpen, AnEncryptedDatabaseOpensOnlyWithItsKey) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  const OpenOptions keyed = with_key(EncryptionKey::passphrase_with_iterations("secret words", 2));
  {
    auto db = connect::Database::open_on(vfs, kPath, keyed);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    run(c, "CREATE TABLE t(a TEXT); INSERT INTO t VALUES('hidden')");
    EXPECT_TRUE(is_encrypted(db->state()));
    auto key = encryption_key(db->state());
    ASSERT_TRUE(key && *key);
    EXPECT_TRUE(**key == *keyed.key);
  }
  // Nothing of the rows is readable in the file itself.
  {
    auto f = vfs->open(kPath, {});
    ASSERT_TRUE(f);
    ByteVec bytes(*(*f)->file_size());
    ASSERT_TRUE((*f)->read_exact_at(0, bytes));
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_EQ(text.find("CREATE TABLE"), std::string::npos);
  }
  EXPECT_EQ(dump_at(vfs, keyed), (testing::Dump{"table t", "(TEXT 'hidden')"}));

  struct Refusal {
    std::optional<EncryptionKey> key;
    const char* message;
  };
  const Refusal refusals[] = {
      {std::nullopt,
       "this database is encrypted. Open it with its key: --key-file, the QUORVANDEL_KEY environment variable, or a "
       "driver's key option"},
      {EncryptionKey::passphrase_with_iterations("other words", 2), "file is not a database, or the key is wrong"},
      {raw_key(7), "file is not a database, or the key is wrong"},
  };
  for (const Refusal& r : refusals) {
    OpenOptions o;
    o.key = r.key;
    auto db = connect::Database::open_on(vfs, kPath, o);
    ASSERT_FALSE(db) << r.message;
    EXPECT_EQ(db.error().code(), PrimaryCode::NotADb);
    EXPECT_EQ(db.error().message(), r.message);
    EXPECT_EQ(db.error().detail(), r.message);
  }
}

TEST(StorageOpen, APlainDatabaseRefusesAKey) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  {
    auto db = connect::Database::open_on(vfs, kPath);
    ASSERT_TRUE(db);
    EXPECT_FALSE(is_encrypted(db->state()));
    auto key = encryption_key(db->state());
    ASSERT_TRUE(key);
    EXPECT_FALSE(*key);
  }
  auto keyed = connect::Database::open_on(vfs, kPath, with_key(raw_key(1)));
  ASSERT_FALSE(keyed);
  EXPECT_EQ(keyed.error().code(), PrimaryCode::NotADb);
  EXPECT_EQ(keyed.error().message(),
            "this database is not encrypted, so it cannot be opened with a key. `quorvandel encrypt` writes an "
            "encrypted copy of it");
  // A raw key made at creation opens it again on the next open.
  std::shared_ptr<MemoryVfs> other = MemoryVfs::create();
  {
    auto db = connect::Database::open_on(other, kPath, with_key(raw_key(3)));
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    run(c, "CREATE TABLE r(x); INSERT INTO r VALUES(5)");
  }
  EXPECT_EQ(dump_at(other, with_key(raw_key(3))), (testing::Dump{"table r", "(INTEGER 5)"}));
}

// The sort's spill files: runs appended one after the other and read back
// where they start; a read past the written bytes fails and says so.
TEST(StorageOpen, SpillFilesKeepTheirRuns) {
  auto db = DatabaseState::in_memory({});
  ASSERT_TRUE(db);
  std::shared_ptr<exec::spill::Spill> spill = (*db)->spill();
  ASSERT_TRUE(spill);
  auto file = spill->open();
  ASSERT_TRUE(file) << file.error().to_string();
  const ByteVec first(100, 1), second(50, 2);
  EXPECT_EQ((*file)->append(first), 0u);
  EXPECT_EQ((*file)->append(second), 100u);
  ByteVec back(50);
  ASSERT_TRUE((*file)->read_at(100, back));
  EXPECT_EQ(back, second);
  auto past = (*file)->read_at(120, back);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code(), PrimaryCode::Internal);
  EXPECT_TRUE(std::string(past.error().message()).starts_with("a run did not read back: ")) << past.error().message();
  // Each file is its own.
  auto other = spill->open();
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->append(second), 0u);
}

}  // namespace
}  // namespace qv::engine
