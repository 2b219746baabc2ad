// The B-tree writer cut short: an injected failure at a page edit, an
// allocation, a release or a relocation in the middle of deletes, inserts,
// tree creation and an incremental vacuum is rolled back to the file's
// earlier bytes, and the same work then commits into a file SQLite checks as
// sound; a commit cut short after its first phase leaves a journal that
// SQLite plays back to the earlier bytes.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "base/testing/sqlite_oracle.h"
#include "sqlite-btree/mutate.h"
#include "sqlite-btree/testing/sqlite3_program.h"
#include "sqlite-btree/testing/test_support.h"
#include "sqlite-btree/trees.h"
#include "sqlite-btree/vacuum.h"
#include "sqlite-journal/recovery.h"
#include "value/record.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::sqlite {
namespace {

using test::error_text;

// The letter repeats every 26 rows, so row 27 is filled with 'b', as row 1 is. The text is only
// borrowed by the value, so it has to live until the record is encoded.
ByteVec row(std::int64_t i, std::size_t length) {
  const std::string text(length, static_cast<char>('a' + i % 26));
  return *record::encode_record(std::vector<Value>{Value::integer(i), Value::borrowed_text(text)}, TextEncoding::Utf8,
                                4);
}
// The second value is the rowid, so rows 1 and 18, which both give 1 for a % 17, still have
// different keys.
ByteVec key(std::int64_t i) {
  return *record::encode_record(std::vector<Value>{Value::integer(i % 17), Value::integer(i)}, TextEncoding::Utf8, 4);
}

struct Roots {
  std::uint32_t table = 0;
  std::uint32_t index = 0;
};

// Tree 1 is the schema table rooted at page 1. The caller picks the rowid and must have made the
// tree already, because the row stores its root page.
Result<void> add_schema_row(Pager& pager, std::int64_t rowid, const char* type, const char* name, const char* table,
                            std::uint32_t root, const char* sql) {
  QV_TRY(const ByteVec record,
         record::encode_record(std::vector<Value>{Value::borrowed_text(std::string_view(type)),
                                                  Value::borrowed_text(std::string_view(name)),
                                                  Value::borrowed_text(std::string_view(table)), Value::integer(root),
                                                  Value::borrowed_text(std::string_view(sql))},
                               TextEncoding::Utf8, 4));
  return mutate::insert_row(pager, 1, rowid, record);
}

Result<Roots> build_first(Pager& pager) {
  Roots r;
  QV_TRY(r.table, mutate::create_table(pager));
  QV_TRY(r.index, mutate::create_index(pager));
  QV_TRY_VOID(add_schema_row(pager, 1, "table", "t", "t", r.table, "CREATE TABLE t(a, b)"));
  QV_TRY_VOID(add_schema_row(pager, 2, "index", "i", "t", r.index, "CREATE INDEX i ON t(a % 17)"));
  for (std::int64_t i = 1; i <= 300; ++i) {
    // Every tenth row is about three times the 1024-byte page, so 30 of the 300 rows need overflow
    // chains.
    QV_TRY_VOID(mutate::insert_row(pager, r.table, i, row(i, i % 10 == 0 ? 3000 : 40)));
    QV_TRY(const bool replaced, mutate::insert_entry(pager, r.index, KeyInfo::binary(1), key(i)));
    (void)replaced;
  }
  // The header is read only now, so that setting it cannot put back values older than the work
  // above.
  DatabaseHeader h = pager.header();
  h.schema_cookie += 1;
  QV_TRY_VOID(pager.set_header(h));
  return r;
}

// Deletes, inserts with overflow, a new tree and an incremental vacuum.
Result<void> second_work(Pager& pager, const Roots& r) {
  // Only odd rows go, and the 3000-byte rows are all even, so these deletes shrink trees without
  // touching the long rows.
  for (std::int64_t i = 1; i <= 300; i += 2) {
    QV_TRY_VOID(mutate::delete_row(pager, r.table, i));
    QV_TRY_VOID(mutate::delete_entry(pager, r.index, KeyInfo::binary(1), key(i)));
  }
  // Twenty of these sixty rows, from 303 to 360, hold 2500 bytes and overflow.
  for (std::int64_t i = 301; i <= 360; ++i) {
    QV_TRY_VOID(mutate::insert_row(pager, r.table, i, row(i, i % 3 == 0 ? 2500 : 60)));
    QV_TRY_VOID(mutate::insert_entry(pager, r.index, KeyInfo::binary(1), key(i)));
  }
  QV_TRY(const std::uint32_t extra, mutate::create_table(pager));
  QV_TRY_VOID(mutate::insert_row(pager, extra, 1, row(1, 10)));
  // Without this row the new root would belong to no known tree, and the integrity check would
  // report its page as unused.
  QV_TRY_VOID(add_schema_row(pager, 3, "table", "u", "u", extra, "CREATE TABLE u(a, b)"));
  // The vacuum may move pages, so it comes after the last use of the root numbers in this
  // function.
  QV_TRY(const std::uint32_t steps, vacuum::incremental_vacuum(pager, 25));
  (void)steps;
  DatabaseHeader h = pager.header();
  h.schema_cookie += 1;
  return pager.set_header(h);
}

// The same target names serve every round, so old copies are removed first: a journal left from an
// earlier round would otherwise be played into a newer database.
void copy_out(testing::FaultVfs& vfs, const DbPath& path, const std::string& to) {
  for (const char* suffix : {"", "-journal"}) {
    std::filesystem::remove(to + suffix);
    const auto bytes = vfs.inner()->snapshot(path.with_suffix(suffix));
    if (!bytes) continue;
    FILE* f = std::fopen((to + suffix).c_str(), "wb");
    std::fwrite(bytes->data(), 1, bytes->size(), f);
    std::fclose(f);
  }
}

// Gives "ok", the first problem SQLite reports, or the status text when the query itself fails, so
// a failed comparison shows the cause.
std::string integrity(const std::string& path) {
  const auto r = oracle::Database(path).query("PRAGMA integrity_check");
  if (!r.status.ok()) {
    std::ostringstream out;
    out << r.status;
    return out.str();
  }
  return r.rows.at(0).at(0).bytes;
}

// Four failure points at four depths make sixteen rounds, each on a new file system with its own
// database.
TEST(WriterCrash, FailuresRollBackAndSqliteRestoresACutCommit) {
  test::TempDir dir;
  const DbPath path = DbPath::from("/w.db");
  for (const FailPoint point : {FailPoint::PageEdit, FailPoint::Allocate, FailPoint::Free, FailPoint::Relocate}) {
    for (const std::uint64_t hit : {1u, 7u, 60u, 400u}) {
      const std::string label = std::string(fail_point_name(point)) + " hit " + std::to_string(hit);
      auto vfs = testing::FaultVfs::create();
      {
        auto made = Pager::create(vfs, path, PagerOptions{}, 1024, 0, TextEncoding::Utf8, VacuumMode::Incremental);
        ASSERT_TRUE(made) << error_text(made);
      }
      recovery::OpenSettings settings;
      // This is room for sixteen 1024-byte pages, far fewer than the work touches, so failures
      // strike while the cache is under pressure.
      settings.pager.cache_budget = 16 * 1024;
      auto pager = recovery::open_database(vfs, path, settings);
      ASSERT_TRUE(pager) << error_text(pager);
      Pager& p = **pager;
      QV_ASSERT_OK(p.begin_write());
      auto roots = build_first(p);
      ASSERT_TRUE(roots) << error_text(roots);
      QV_ASSERT_OK(p.commit());
      const ByteVec before = *vfs->inner()->snapshot(path);

      QV_ASSERT_OK(p.begin_write());
      // Armed after the first build has committed, so only passes made by the second work count
      // towards the hit. It is disarmed whatever the outcome, or the retry could trip over it.
      p.arm_failpoint(point, hit);
      auto failed = second_work(p, *roots);
      p.arm_failpoint(std::nullopt, 0);
      // Later hits may lie beyond what the work reaches. It then succeeds, and its open
      // transaction goes straight on to the commit below.
      if (hit == 1) { EXPECT_FALSE(failed) << label << ": the work passes the point at least once"; }
      if (!failed) {
        EXPECT_EQ(failed.error().code(), PrimaryCode::IoErr) << label << ": " << error_text(failed);
        QV_ASSERT_OK(p.rollback());
        EXPECT_TRUE(*vfs->inner()->snapshot(path) == before) << label;
        QV_ASSERT_OK(p.begin_write());
        // The retry uses the same pager and the same roots, so it also shows that the rollback
        // restored the state held in memory.
        auto again = second_work(p, *roots);
        ASSERT_TRUE(again) << label << ": " << error_text(again);
      }
      // The commit's first phase, then the process dies.
      auto phase_one = p.commit_phase_one();
      ASSERT_TRUE(phase_one) << label << ": " << error_text(phase_one);
      const std::string cut = dir.file("cut.db");
      // Copying leaves the original files and the pager alone, which lets the same commit be
      // finished further down.
      copy_out(*vfs, path, cut);
      ASSERT_TRUE(std::filesystem::exists(cut + "-journal")) << label;
      EXPECT_EQ(integrity(cut), "ok") << label;  // SQLite plays the journal back first
      // Read only after the integrity check, since it is SQLite's opening of the copy that
      // restores the bytes.
      const std::string restored = test::file_contents(cut);
      EXPECT_TRUE(ByteVec(restored.begin(), restored.end()) == before) << label;
      // Finished instead, the commit is one SQLite accepts.
      QV_ASSERT_OK(p.commit_phase_two());
      const std::string done = dir.file("done.db");
      copy_out(*vfs, path, done);
      EXPECT_EQ(integrity(done), "ok") << label;
      // The 300 rows lose 150 odd ones and gain rows 301 to 360, which makes 210; the row in u is
      // not counted.
      EXPECT_EQ(oracle::Database(done).query("SELECT count(*) FROM t").rows.at(0).at(0).integer, 150 + 60) << label;
    }
  }
}

}  // namespace
}  // namespace qv::sqlite
