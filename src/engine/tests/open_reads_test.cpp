// What an open reads of the file, and the answers after it: the trees the
// catalog names are attached without counting their leaves, and what the
// planner asks of a tree's size is counted when first asked, giving the
// answers it gave before the close.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "vfs/testing/counting_vfs.h"
#include "vfs/testing/fault_vfs.h"
#include "wal/segment.h"

namespace qv::engine {
namespace {

const DbPath kPath = DbPath::from("reads.tvb");

connect::Database open_on(const VfsRef& vfs) {
  auto db = connect::Database::open_on(vfs, kPath);
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

void run(connect::Connection& c, const std::string& sql) {
  auto done = c.execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

std::string shown(const tree::OwnedDatum& d) {
  const tree::Datum v = d.view();
  switch (v.kind()) {
    case tree::DatumKind::Null: return "NULL";
    case tree::DatumKind::Integer: return std::to_string(v.as_integer());
    case tree::DatumKind::Real: return std::to_string(v.as_real());
    case tree::DatumKind::Text:
    case tree::DatumKind::Blob: return "'" + std::string(v.bytes().begin(), v.bytes().end()) + "'";
  }
  return "?";
}

// Every row of every result, as text, one result after another.
std::vector<std::string> answers(connect::Connection& c, const std::vector<std::string>& queries) {
  std::vector<std::string> out;
  for (const std::string& sql : queries) {
    auto result = c.query(sql);
    if (!result) {
      out.push_back(sql + " -> " + result.error().to_string());
      continue;
    }
    for (const auto& row : result->rows) {
      std::string line = sql + " ->";
      for (const tree::OwnedDatum& value : row) line += " " + shown(value);
      out.push_back(std::move(line));
    }
  }
  return out;
}

// A table of `rows` rows with two indexes, written and closed.
void fill(const VfsRef& vfs, int rows) {
  connect::Database db = open_on(vfs);
  connect::Connection c = db.connect();
  run(c,
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c TEXT); CREATE INDEX tb ON t(b); "
      "CREATE INDEX tcb ON t(c, b)");
  run(c, "INSERT INTO t SELECT value, value % 1000, printf('row-%08d-padding-text', value) FROM generate_series(1, " +
             std::to_string(rows) + ")");
}

struct OpenCost {
  std::uint64_t bytes = 0;
  std::uint64_t file_pages = 0;
};

// What an open and a first statement that reads no table read of the main file.
OpenCost open_cost(const VfsRef& files) {
  auto counting = ::qv::testing::CountingVfs::over(files);
  connect::Database db = open_on(counting);
  connect::Connection c = db.connect();
  auto one = c.query("SELECT 1");
  EXPECT_TRUE(one) << one.error().to_string();
  OpenCost cost;
  cost.bytes = counting->bytes_read();
  auto pages = c.query("PRAGMA page_count");
  EXPECT_TRUE(pages && pages->rows.size() == 1) << (pages ? "" : pages.error().to_string());
  if (pages && pages->rows.size() == 1) cost.file_pages = static_cast<std::uint64_t>(pages->rows[0][0].view().as_integer());
  return cost;
}

// After a close, the log holds nothing but what the last fold wrote, and the
// open reads the meta, the free map, the catalog and the log: as many pages
// of a file of thousands of pages as of a file of a few.
TEST(OpenReads, AnOpenReadsABoundedNumberOfPagesWhateverTheSize) {
  auto small = ::qv::testing::FaultVfs::create();
  auto large = ::qv::testing::FaultVfs::create();
  fill(small, 200);
  fill(large, 60000);
  const OpenCost few = open_cost(small);
  const OpenCost many = open_cost(large);
  ASSERT_GT(many.file_pages, 500u);
  EXPECT_LE(many.bytes, few.bytes + 4 * 8192) << "small file: " << few.bytes << " bytes, large: " << many.bytes
                                              << " of " << many.file_pages << " pages";
}

// The bytes of every log segment the files hold.
std::uint64_t log_bytes(const std::shared_ptr<::qv::testing::FaultVfs>& files) {
  std::uint64_t total = 0;
  for (const DbPath& path : files->inner()->paths()) {
    if (path.bytes().find("-wal.") == std::string::npos) continue;
    auto file = files->open(path, ::qv::OpenOptions{.kind = FileKind::Wal, .read_only = true});
    EXPECT_TRUE(file) << path.bytes();
    if (!file) continue;
    auto size = (*file)->file_size();
    EXPECT_TRUE(size) << path.bytes();
    if (size) total += *size;
  }
  return total;
}

// After a close, an open takes each byte of the log once: the replay's own
// pass tells whether the close left the log as it finds it, and redoes from
// the bytes that pass read (the writer that resumes the log reads its header
// again). The folder is listed once: the look for later segments and the
// look for what a killed VACUUM left beside the file share the listing.
TEST(OpenReads, AnOpenReadsTheLogOnceAndListsTheFolderOnce) {
  auto files = ::qv::testing::FaultVfs::create();
  fill(files, 2000);
  const std::uint64_t log = log_bytes(files);
  ASSERT_GT(log, wal::segment::kHeaderSize);
  auto counting = ::qv::testing::CountingVfs::over(files, FileKind::Wal);
  connect::Database db = open_on(counting);
  connect::Connection c = db.connect();
  EXPECT_EQ(answers(c, {"SELECT count(*), max(c) FROM t"}),
            (std::vector<std::string>{"SELECT count(*), max(c) FROM t -> 2000 'row-00002000-padding-text'"}));
  EXPECT_LE(counting->bytes_read(), log + wal::segment::kHeaderSize) << "the log holds " << log << " bytes";
  EXPECT_EQ(counting->listings(), 1u);
}

// A crash after work that no fold has written leaves a free map that does
// not list what that work took and gave back: commits, and a rollback, whose
// leaf splits stay. That open settles the map against every page the trees
// use, and the file checks clean with the rows it had.
TEST(OpenReads, AnOpenAfterACrashSettlesTheFreeMap) {
  struct Case {
    const char* work;
    std::string rows;
  };
  const std::int64_t all = 20000LL * 20001 / 2;
  const Case cases[] = {
      {"DELETE FROM t WHERE a % 3 = 0; "
       "INSERT INTO t SELECT value, value % 7, 'later-' || value FROM generate_series(30001, 34000)",
       "17334 " + std::to_string(all - 3LL * 6666 * 6667 / 2 + (30001LL + 34000) * 4000 / 2)},
      {"BEGIN; INSERT INTO t SELECT value, value % 7, 'later-' || value FROM generate_series(30001, 50000); "
       "DELETE FROM t WHERE a % 2 = 0; ROLLBACK",
       "20000 " + std::to_string(all)},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.work);
    auto files = ::qv::testing::FaultVfs::create();
    fill(files, 20000);
    {
      connect::Database db = open_on(files);
      connect::Connection c = db.connect();
      run(c, each.work);
      // The process dies here: the close writes nothing.
      files->set_sticky(true);
      files->fail_write_after(1);
      files->fail_sync_after(1);
    }
    files->clear_faults();
    files->set_sticky(false);
    connect::Database db = open_on(files);
    connect::Connection c = db.connect();
    EXPECT_EQ(answers(c, {"SELECT count(*), sum(a), max(c) FROM t", "PRAGMA integrity_check"}),
              (std::vector<std::string>{"SELECT count(*), sum(a), max(c) FROM t -> " + each.rows +
                                            " 'row-00020000-padding-text'",
                                        "PRAGMA integrity_check -> 'ok'"}));
  }
}

// The counts a reopened file learns when first asked give the plans and
// the rows the session that wrote them gave: a full scan answered by the
// narrower of two covering indexes, point reads, writes after the open
// (the write path on trees not counted yet), and a clean integrity check.
TEST(OpenReads, AnswersAfterAnOpenAreThoseBeforeTheClose) {
  auto files = ::qv::testing::FaultVfs::create();
  const std::vector<std::string> queries = {
      "EXPLAIN QUERY PLAN SELECT count(*) FROM t",
      "SELECT count(*) FROM t",
      "EXPLAIN QUERY PLAN SELECT b FROM t",
      "SELECT sum(b), min(c), max(c) FROM t",
      "SELECT * FROM t WHERE a = 777",
      "SELECT count(*) FROM t WHERE b = 5",
      "EXPLAIN QUERY PLAN SELECT c FROM t WHERE c > 'row-00001000' LIMIT 3",
  };
  std::vector<std::string> before;
  {
    connect::Database db = open_on(files);
    connect::Connection c = db.connect();
    run(c,
        "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c TEXT); CREATE INDEX tb ON t(b); "
        "CREATE INDEX tcb ON t(c, b)");
    run(c, "INSERT INTO t SELECT value, value % 1000, printf('row-%08d-padding-text', value) "
           "FROM generate_series(1, 20000)");
    before = answers(c, queries);
  }
  {
    connect::Database db = open_on(files);
    connect::Connection c = db.connect();
    EXPECT_EQ(answers(c, queries), before);
    run(c, "INSERT INTO t SELECT value, value % 7, 'more-' || value FROM generate_series(20001, 23000)");
    run(c, "DELETE FROM t WHERE a % 5 = 0");
    before = answers(c, queries);
  }
  connect::Database db = open_on(files);
  connect::Connection c = db.connect();
  EXPECT_EQ(answers(c, queries), before);
  auto check = c.query("PRAGMA integrity_check");
  ASSERT_TRUE(check) << check.error().to_string();
  ASSERT_EQ(check->rows.size(), 1u);
  EXPECT_EQ(shown(check->rows[0][0]), "'ok'");
}

}  // namespace
}  // namespace qv::engine
