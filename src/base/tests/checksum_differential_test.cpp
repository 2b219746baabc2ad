// The WAL checksum against SQLite: the checksums in a WAL file that SQLite
// wrote must be what WalChecksum computes, and a WAL file re-checksummed by
// WalChecksum in the other byte order must be one that SQLite recovers.
//
// Deliberate differences from SQLite: none.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "base/testing/sqlite_oracle.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWalHeader = 32;
constexpr std::size_t kFrameHeader = 24;

std::uint32_t get_be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void put_be32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_file(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void exec(oracle::Database& db, const char* sql) {
  const oracle::Status status = db.execute(sql);
  ASSERT_TRUE(status.ok()) << status.message << " in " << sql;
}

// "count|sum" of table t, or the error text.
std::string query_rows(const fs::path& db_path) {
  oracle::OpenOptions existing;
  existing.create = false;
  oracle::Database db(db_path.string(), existing);
  const oracle::QueryResult r = db.query("SELECT count(*), sum(length(v)) FROM t");
  if (r.rows.empty()) return r.status.message;
  return std::to_string(r.rows[0][0].integer) + "|" + std::to_string(r.rows[0][1].integer);
}

// Walks the checksum chain of a WAL image: the header's first 24 bytes, then
// each frame's first 8 header bytes and its page. With `rewrite` the computed
// sums are stored; otherwise they are compared with what is there.
void walk_wal(std::vector<std::uint8_t>& wal, bool little_endian, bool rewrite) {
  ASSERT_GE(wal.size(), kWalHeader);
  const std::size_t page_size = get_be32(wal, 8);
  const std::span<const std::uint8_t> bytes(wal);
  WalChecksum sum;
  ASSERT_TRUE(sum.update(bytes.first(24), little_endian).has_value());
  if (rewrite) {
    put_be32(wal, 24, sum.s0);
    put_be32(wal, 28, sum.s1);
  } else {
    ASSERT_EQ(sum.s0, get_be32(wal, 24));
    ASSERT_EQ(sum.s1, get_be32(wal, 28));
  }
  std::size_t frames = 0;
  for (std::size_t at = kWalHeader; at + kFrameHeader + page_size <= wal.size(); at += kFrameHeader + page_size) {
    ASSERT_TRUE(sum.update(bytes.subspan(at, 8), little_endian).has_value());
    ASSERT_TRUE(sum.update(bytes.subspan(at + kFrameHeader, page_size), little_endian).has_value());
    if (rewrite) {
      put_be32(wal, at + 16, sum.s0);
      put_be32(wal, at + 20, sum.s1);
    } else {
      ASSERT_EQ(sum.s0, get_be32(wal, at + 16)) << "frame " << frames;
      ASSERT_EQ(sum.s1, get_be32(wal, at + 20)) << "frame " << frames;
    }
    ++frames;
  }
  ASSERT_GT(frames, 2u);
}

class WalChecksumDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/qv_walsum_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // SQLite writes the WAL; the files are copied while it is open, before a
    // checkpoint folds the frames back.
    const fs::path live = dir_ / "live.db";
    oracle::Database db(live.string());
    ASSERT_TRUE(db.open_status().ok()) << db.open_status();
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(v);");
    exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
             "INSERT INTO t SELECT randomblob(100 + i) FROM n;");
    exec(db, "INSERT INTO t VALUES (zeroblob(5000));");
    expected_ = "301|" + std::to_string(300 * 100 + 300 * 301 / 2 + 5000);
    db_image_ = read_file(live);
    wal_image_ = read_file(fs::path(live.string() + "-wal"));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens a copy made of the database image and the given WAL image.
  std::string rows_with_wal(const std::vector<std::uint8_t>& wal, const std::string& name) {
    const fs::path copy = dir_ / (name + ".db");
    write_file(copy, db_image_);
    write_file(fs::path(copy.string() + "-wal"), wal);
    return query_rows(copy);
  }

  fs::path dir_;
  std::vector<std::uint8_t> db_image_;
  std::vector<std::uint8_t> wal_image_;
  std::string expected_;
};

TEST_F(WalChecksumDifferential, ChecksumsSqliteWroteMatch) {
  const std::uint32_t magic = get_be32(wal_image_, 0);
  ASSERT_TRUE(magic == 0x377f0682u || magic == 0x377f0683u);
  walk_wal(wal_image_, magic == 0x377f0682u, /*rewrite=*/false);
  EXPECT_EQ(rows_with_wal(wal_image_, "as_written"), expected_);
}

TEST_F(WalChecksumDifferential, SqliteRecoversWalRechecksummedInEitherOrder) {
  for (const std::uint32_t magic : {0x377f0682u, 0x377f0683u}) {
    std::vector<std::uint8_t> wal = wal_image_;
    put_be32(wal, 0, magic);
    walk_wal(wal, magic == 0x377f0682u, /*rewrite=*/true);
    EXPECT_EQ(rows_with_wal(wal, "order" + std::to_string(magic & 1)), expected_) << std::hex << magic;

    // Control: with the other order's sums SQLite must not trust the frames.
    std::vector<std::uint8_t> wrong = wal;
    walk_wal(wrong, magic != 0x377f0682u, /*rewrite=*/true);
    EXPECT_NE(rows_with_wal(wrong, "wrong" + std::to_string(magic & 1)), expected_) << std::hex << magic;
  }
}

}  // namespace
}  // namespace qv
