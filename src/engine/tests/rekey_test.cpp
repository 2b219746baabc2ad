// PRAGMA rekey, PRAGMA encryption and the export of encrypted and plain
// copies. Raw keys throughout: a passphrase costs 600,000 PBKDF2 rounds.

#include <gtest/gtest.h>

#include <string>

#include "engine/connect.h"
#include "engine/tests/engine_pair.h"
#include "engine/vacuum/vacuum.h"
#include "vfs/crypt/key.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::engine {
namespace {

// Checks changing a database's key in place and exporting copies under another key or none, all on
// a FaultVfs made afresh for each test. The helpers build options from a one-byte fill, create a
// table of 300 rows, and reopen the file to count them. A count of 300 or more shows that a key
// opens the file and the rows survived, while -1 shows that it could not be read. The crash test
// first counts the writes of a rekey and then repeats it with a fault at each one.
const DbPath kPath = DbPath::from("rekey.tvb");

// Writes 32 consecutive byte values from fill as 64 hex digits inside x'...'. A fill of 1 gives
// 01, 02 and so on up to 20 in hex. Two different fills differ in every byte, and sums past 255
// wrap.
std::string raw_text(std::uint8_t fill) {
  static const char* hex = "0123456789abcdef";
  std::string out = "x'";
  for (int i = 0; i < 32; ++i) {
    const std::uint8_t b = static_cast<std::uint8_t>(fill + i);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out + "'";
}

// The key text as PRAGMA rekey takes it: between double quotes.
std::string quoted_key(std::uint8_t fill) { return "\"" + raw_text(fill) + "\""; }

OpenOptions keyed(std::uint8_t fill) {
  OpenOptions o;
  o.page_size = 8192;
  o.frames = 64;
  // 32 KiB is only four pages of 8192 bytes.
  o.fold_after_bytes = 32 << 10;
  o.key = EncryptionKey::parse(std::string_view(raw_text(fill)));
  return o;
}

// Starts from keyed() so that the key is the one setting in which plain and encrypted opens
// differ.
OpenOptions plain() {
  OpenOptions o = keyed(0);
  o.key.reset();
  return o;
}

// The keys run from 1 to 300, so a later insert without a key gets 301. A failed ASSERT here
// returns from this helper only, not from the test that called it.
void fill(connect::Connection& c) {
  ASSERT_TRUE(c.execute_batch(
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO t SELECT i, printf('value %d', i) FROM n"));
}

// A database on the file system, filled, with a connection to it.
struct Filled {
  // Members are destroyed in reverse order, so the connection goes before its database; keep db
  // declared first.
  connect::Database db;
  connect::Connection c;
};

// The connection is made before the Database is moved into the result, so it has to stay usable
// across that move.
Filled open_filled(const std::shared_ptr<Vfs>& vfs, const OpenOptions& options) {
  auto db = connect::Database::open_on(vfs, kPath, options);
  EXPECT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  fill(c);
  return Filled{std::move(*db), std::move(c)};
}

// Folds a failed open, a failed query and an empty result into -1, so callers can compare a single
// number whether or not the key fits.
std::int64_t rows_of(const std::shared_ptr<Vfs>& vfs, const OpenOptions& options, const DbPath& path = kPath) {
  auto db = connect::Database::open_on(vfs, path, options);
  if (!db) return -1;
  connect::Connection c = db->connect();
  auto rows = c.query("SELECT count(*) FROM t");
  if (!rows || rows->rows.empty()) return -1;
  return rows->rows[0][0].view().as_integer();
}

std::string text_of(const tree::OwnedDatum& d) {
  const ByteSpan bytes = d.view().bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string failure_of(connect::Connection& c, const std::string& sql) {
  auto done = c.execute(sql);
  if (done) return "succeeded";
  // The low byte of an extended code is the primary code: SQLite's 2067 for a UNIQUE failure is 8
  // * 256 + 19 and gives 19.
  return std::to_string(done.error().extended_code & 0xFF) + " " + std::string(done.error().message());
}

TEST(Rekey, RefusalsAndEncryptionReport) {
  auto vfs = qv::testing::FaultVfs::create();
  Filled f = open_filled(vfs, keyed(1));
  connect::Connection& c = f.c;
  auto report = c.query("PRAGMA encryption");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->names, std::vector<std::string>{"encryption"});
  EXPECT_EQ(text_of(report->rows[0][0]), "xchacha20-poly1305");
  // The attached database gives the aux.rekey case below a schema other than main to name.
  ASSERT_TRUE(c.execute("ATTACH ':memory:' AS aux"));
  const std::pair<std::string, std::string> cases[] = {
      {"PRAGMA encryption = 'none'",
       "21 PRAGMA encryption reports and cannot be set. `quorvandel encrypt` and `quorvandel decrypt` write a copy "
       "with or without encryption"},
      {"PRAGMA aux.rekey = 'x'", "21 PRAGMA rekey changes the key of main only"},
      {"PRAGMA rekey", "21 PRAGMA rekey needs the new key: PRAGMA rekey = 'new passphrase'"},
      {"PRAGMA rekey = ''",
       "21 PRAGMA rekey = '' would remove the encryption, which rewrites every page.                  `quorvandel "
       "decrypt` writes a plaintext copy"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(failure_of(c, sql), expected) << sql;
  ASSERT_TRUE(c.execute("BEGIN"));
  EXPECT_EQ(failure_of(c, "PRAGMA rekey = " + quoted_key(2)), "1 cannot change the key within a transaction");
  // COMMIT succeeds only if the refused rekey left the transaction open.
  ASSERT_TRUE(c.execute("COMMIT"));
  // Nothing changed: the old key still opens the file.
  EXPECT_TRUE(c.execute("PRAGMA main.rekey = \"" + raw_text(1) + "\"")) << "the same key again";
}

TEST(Rekey, PlainDatabaseRefusesAndReportsNone) {
  auto vfs = qv::testing::FaultVfs::create();
  auto db = connect::Database::open_on(vfs, kPath, plain());
  ASSERT_TRUE(db);
  connect::Connection c = db->connect();
  auto report = c.query("PRAGMA encryption");
  ASSERT_TRUE(report);
  EXPECT_EQ(text_of(report->rows[0][0]), "none");
  EXPECT_EQ(failure_of(c, "PRAGMA rekey = " + quoted_key(2)),
            "21 this database is not encrypted. Changing the key needs an encrypted                  database, and "
            "`quorvandel encrypt` writes an encrypted copy of this one");
}

// Both keys are tried after the block has closed the connection and database, so each count comes
// from a new open of the file.
TEST(Rekey, NewKeyOpensAfterManySegmentRollsAndTheOldNoLonger) {
  auto vfs = qv::testing::FaultVfs::create();
  {
    Filled f = open_filled(vfs, keyed(1));
    connect::Connection& c = f.c;
    // Forty folds, each rolling the log on to a new segment.
    for (int i = 0; i < 40; ++i) {
      // Each pass changes 7 or 8 of the 300 rows, and the 40 remainders together touch every row
      // once.
      ASSERT_TRUE(c.execute("UPDATE t SET b = b || 'x' WHERE a % 40 = " + std::to_string(i)));
      ASSERT_TRUE(c.query("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    ASSERT_TRUE(c.execute("PRAGMA rekey = " + quoted_key(9))) << "rekey";
    // The connection goes on under the new key.
    ASSERT_TRUE(c.execute("INSERT INTO t(b) VALUES ('after')"));
  }
  EXPECT_EQ(rows_of(vfs, keyed(9)), 301);
  EXPECT_EQ(rows_of(vfs, keyed(1)), -1);
  // rows_of gives -1 for a failed query too, so the open is repeated to pin down where the old key
  // is refused and with which message.
  auto refused = connect::Database::open_on(vfs, kPath, keyed(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::string(refused.error().message()), "file is not a database, or the key is wrong");
}

TEST(Rekey, CrashAtEveryWriteLeavesTheOldKeyOrTheNewOneOpening) {
  std::uint64_t total = 0;
  {
    auto vfs = qv::testing::FaultVfs::create();
    Filled f = open_filled(vfs, keyed(1));
    connect::Connection& c = f.c;
    // Writes made while filling the table are subtracted, leaving those of the rekey alone.
    const std::uint64_t start = vfs->writes();
    ASSERT_TRUE(c.execute("PRAGMA rekey = " + quoted_key(5)));
    total = vfs->writes() - start;
  }
  ASSERT_GT(total, 0u);
  // The extra round at total + 1 puts the fault past the last write counted, so the rekey can
  // finish before the power cut. With a total of 12, k runs to 13.
  for (std::uint64_t k = 1; k <= total + 1; ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(total));
    auto vfs = qv::testing::FaultVfs::create();
    {
      Filled f = open_filled(vfs, keyed(1));
      connect::Connection& c = f.c;
      // The fault is armed only after the table is filled, so k counts from the first write of the
      // rekey. Even k tears that write, odd k fails it.
      if (k % 2 == 0) vfs->tear_write_after(k);
      else vfs->fail_write_after(k);
      vfs->set_sticky(true);
      (void)c.execute("PRAGMA rekey = " + quoted_key(5));
      // The power goes while the connection is still open, before the destructors at the end of
      // the block run.
      vfs->power_cut();
    }
    vfs->clear_faults();
    const std::int64_t old_rows = rows_of(vfs, keyed(1));
    // Either key will do, but it must show all 300 rows. The new key is tried only when the old
    // one does not: an old count of -1 needs 300 from the new.
    const std::int64_t new_rows = old_rows == 300 ? 300 : rows_of(vfs, keyed(5));
    EXPECT_EQ(new_rows, 300) << "neither key opens the database (old key: " << old_rows << ")";
  }
}

TEST(Export, CopiesOpenOnlyWithTheirOwnKey) {
  auto vfs = qv::testing::FaultVfs::create();
  Filled f = open_filled(vfs, keyed(1));
  connect::Connection& c = f.c;
  DatabaseState& state = f.db.state();
  const DbPath encrypted = DbPath::from("encrypted-copy.tvb");
  const DbPath plain_copy = DbPath::from("plain-copy.tvb");
  ASSERT_TRUE(vacuum::export_to(state, encrypted, EncryptionKey::parse(std::string_view(raw_text(7)))));
  ASSERT_TRUE(vacuum::export_to(state, plain_copy, std::nullopt));
  // A second export to the same path must be refused, and the count of plain_copy further down
  // shows that the first copy is still whole.
  auto again = vacuum::export_to(state, plain_copy, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(std::string(again.error().message()), "output file already exists");
  EXPECT_EQ(rows_of(vfs, keyed(7), encrypted), 300);
  // The source's own key must not open a copy exported under another, nor may an open without a
  // key.
  EXPECT_EQ(rows_of(vfs, keyed(1), encrypted), -1);
  EXPECT_EQ(rows_of(vfs, plain(), encrypted), -1);
  EXPECT_EQ(rows_of(vfs, plain(), plain_copy), 300);
  // VACUUM INTO keeps the source's key.
  ASSERT_TRUE(c.execute("VACUUM INTO 'same-key.tvb'"));
  EXPECT_EQ(rows_of(vfs, keyed(1), DbPath::from("same-key.tvb")), 300);
}

}  // namespace
}  // namespace qv::engine
