// Files this code writes, checked by SQLite: trees, overflow chains, a free
// list, a pointer map and a schema row built page by page pass SQLite's
// integrity check in every journal mode and in log mode after each kind of
// checkpoint; a write cut short after the first phase of a commit is rolled
// back by SQLite to the file's bytes before it.

#include <gtest/gtest.h>

#include "base/testing/row_compare.h"
#include "base/testing/sqlite_oracle.h"
#include "sqlite-btree/alloc.h"
#include "sqlite-btree/overflow.h"
#include "sqlite-btree/page_edit.h"
#include "sqlite-btree/ptrmap.h"
#include "sqlite-btree/testing/sqlite3_program.h"
#include "sqlite-btree/testing/test_support.h"
#include "sqlite-journal/recovery.h"
#include "value/record.h"
#include "vfs/os.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::sqlite {
namespace {

using btree::PageKind;
using test::error_text;
using transaction::JournalMode;

ByteVec text_record(std::vector<Value> values, TextEncoding encoding) {
  return *record::encode_record(values, encoding, 4);
}

// A cell for the payload on a page of the kind, its spill written to an overflow chain.
Result<ByteVec> cell_for(Pager& pager, PageKind kind, std::optional<std::int64_t> rowid, const ByteVec& payload) {
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  QV_TRY(const btree::PayloadSplit split, btree::payload_split(payload.size(), usable, kind));
  std::uint32_t chain = 0;
  if (split.spills) {
    QV_TRY(chain, overflow::write_chain(pager, ByteSpan(payload).subspan(split.local_size)));
  }
  return edit::encode_cell(kind, usable, 0, rowid, payload, chain);
}

// Inserts cells into a leaf until it is full; the number inserted.
Result<std::size_t> fill_leaf(Pager& pager, std::uint32_t page, std::vector<ByteVec>& cells, std::size_t from) {
  std::size_t n = from;
  for (; n < cells.size(); ++n) {
    QV_TRY(const std::uint32_t usable, pager.usable_size());
    QV_TRY(const bool inserted, pager.edit_page(page, [&](MutByteSpan b) -> Result<bool> {
      QV_TRY(const btree::PageLayout layout, btree::PageLayout::parse_edited(b, page, usable));
      return edit::insert_cell(b, layout, layout.cell_count, cells[n]);
    }));
    if (!inserted) break;
  }
  return n - from;
}

struct Rows {
  std::vector<oracle::Row> expected;
};

// Writes table t(a, b) of `count` rows into an open write transaction, with a
// free list and, in an auto-vacuum file, the pointer map.
Result<Rows> write_table(Pager& pager, int count) {
  const TextEncoding enc = pager.text_encoding();
  Rows rows;
  std::vector<ByteVec> payloads;
  for (int i = 1; i <= count; ++i) {
    const std::string text = "row " + std::to_string(i) + std::string(i % 13 == 0 ? 3000 : i % 40, 'x');
    payloads.push_back(text_record({Value::integer(i * 3), Value::borrowed_text(text)}, enc));
    rows.expected.push_back({oracle::Cell::of_integer(i * 3), oracle::Cell::of_text(text)});
  }
  QV_TRY(const std::uint32_t root, alloc::allocate_page(pager));
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  std::vector<ByteVec> cells;
  for (int i = 0; i < count; ++i) {
    QV_TRY(ByteVec cell, cell_for(pager, PageKind::LeafTable, i + 1, payloads[i]));
    cells.push_back(std::move(cell));
  }
  // Leaves under one interior root.
  std::vector<ByteVec> routes;
  std::uint32_t last_leaf = 0;
  for (std::size_t done = 0; done < cells.size();) {
    QV_TRY(const std::uint32_t leaf, alloc::allocate_page(pager));
    QV_TRY_VOID(pager.edit_page(leaf, [&](MutByteSpan b) {
      return edit::initialize_btree_page(b, 0, PageKind::LeafTable, usable);
    }));
    QV_TRY(const std::size_t n, fill_leaf(pager, leaf, cells, done));
    if (n == 0) return fail(DbError::with_text(code::kInternal, "a cell fits no page"));
    done += n;
    if (last_leaf != 0) {
      QV_TRY(ByteVec route, edit::encode_cell(PageKind::InteriorTable, usable, last_leaf,
                                              static_cast<std::int64_t>(done - n), {}, 0));
      routes.push_back(std::move(route));
    }
    last_leaf = leaf;
    QV_TRY_VOID(ptrmap::refresh_btree_page(pager, leaf));
  }
  QV_TRY_VOID(pager.edit_page(root, [&](MutByteSpan b) {
    return edit::rewrite_page(b, 0, PageKind::InteriorTable, usable, routes, last_leaf);
  }));
  QV_TRY_VOID(ptrmap::put(pager, root, 0, ptrmap::kRootPage));
  QV_TRY_VOID(ptrmap::refresh_btree_page(pager, root));
  // Pages given back make a free list.
  for (int i = 0; i < 3; ++i) {
    QV_TRY(const std::uint32_t spare, alloc::allocate_page(pager));
    // A page handed out gets its pointer-map entry from its user.
    QV_TRY_VOID(ptrmap::put(pager, spare, root, ptrmap::kTreePage));
    QV_TRY_VOID(alloc::free_page(pager, spare));
  }
  // The schema row on page 1.
  const std::string sql = "CREATE TABLE t(a, b)";
  const ByteVec schema = text_record({Value::borrowed_text(std::string_view("table")), Value::borrowed_text(std::string_view("t")),
                                      Value::borrowed_text(std::string_view("t")), Value::integer(root),
                                      Value::borrowed_text(sql)},
                                     enc);
  QV_TRY(const ByteVec schema_cell, edit::encode_cell(PageKind::LeafTable, usable, 0, 1, schema, 0));
  QV_TRY_VOID(pager.edit_page(1, [&](MutByteSpan b) -> Result<void> {
    QV_TRY(const btree::PageLayout layout, btree::PageLayout::parse_edited(b, 1, usable));
    QV_TRY(const bool inserted, edit::insert_cell(b, layout, 0, schema_cell));
    if (!inserted) return fail(DbError::with_text(code::kInternal, "no room on page 1"));
    return {};
  }));
  DatabaseHeader h = pager.header();
  h.schema_cookie += 1;
  if (h.has_pointer_map()) h.largest_root = root;
  QV_TRY_VOID(pager.set_header(h));
  return rows;
}

void expect_sqlite_accepts(const std::string& path, const Rows& rows) {
  oracle::Database db(path);
  ASSERT_TRUE(db.open_status().ok());
  const auto check = db.query("PRAGMA integrity_check");
  ASSERT_TRUE(check.status.ok()) << check.status;
  EXPECT_EQ(check.rows.at(0).at(0).bytes, "ok");
  const auto theirs = db.query("SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(theirs.status.ok()) << theirs.status;
  EXPECT_TRUE(oracle::same_rows_in_order(rows.expected, theirs.rows));
}

struct WriteCase {
  const char* label;
  JournalMode mode;
  std::uint32_t page_size;
  VacuumMode vacuum;
  TextEncoding encoding;
  std::optional<CheckpointMode> checkpoint;
};

class WrittenHere : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WrittenHere, PassSqlitesIntegrityCheck) {
  const WriteCase c = GetParam();
  test::TempDir dir;
  const std::string path = dir.file("ours.db");
  const VfsRef vfs = OsVfs::create();
  {
    auto made = Pager::create(vfs, DbPath::from(path), PagerOptions{}, c.page_size, 0, c.encoding, c.vacuum);
    ASSERT_TRUE(made) << error_text(made);
  }
  recovery::OpenSettings settings;
  settings.journal_mode = c.mode;
  Rows rows;
  if (c.mode == JournalMode::Wal) {
    // Into log mode: the header's format versions say so.
    auto pager = recovery::open_database(vfs, DbPath::from(path), recovery::OpenSettings{});
    ASSERT_TRUE(pager);
    ASSERT_TRUE((*pager)->begin_write());
    DatabaseHeader h = (*pager)->header();
    h.write_version = 2;
    h.read_version = 2;
    ASSERT_TRUE((*pager)->set_header(h));
    ASSERT_TRUE((*pager)->commit());
  }
  {
    auto pager = recovery::open_database(vfs, DbPath::from(path), settings);
    ASSERT_TRUE(pager) << error_text(pager);
    ASSERT_TRUE((*pager)->begin_write());
    auto written = write_table(**pager, 300);
    ASSERT_TRUE(written) << error_text(written);
    rows = *written;
    auto committed = (*pager)->commit();
    ASSERT_TRUE(committed) << error_text(committed);
    if (c.checkpoint) {
      ASSERT_TRUE((*pager)->end_read());
      auto out = (*pager)->checkpoint(*c.checkpoint);
      ASSERT_TRUE(out) << error_text(out);
      EXPECT_FALSE(out->busy);
      EXPECT_EQ(out->backfilled, out->log_frames);
      // SQLite reads the file while this connection still holds the log open.
      expect_sqlite_accepts(path, rows);
    }
    ASSERT_TRUE((*pager)->close());
  }
  EXPECT_FALSE(std::filesystem::exists(path + "-journal") && c.mode == JournalMode::Delete);
  expect_sqlite_accepts(path, rows);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WrittenHere,
    ::testing::Values(
        WriteCase{"delete", JournalMode::Delete, 4096, VacuumMode::None, TextEncoding::Utf8, {}},
        WriteCase{"truncate", JournalMode::Truncate, 1024, VacuumMode::Full, TextEncoding::Utf16Le, {}},
        WriteCase{"persist", JournalMode::Persist, 512, VacuumMode::Incremental, TextEncoding::Utf8, {}},
        WriteCase{"memory", JournalMode::Memory, 8192, VacuumMode::None, TextEncoding::Utf16Be, {}},
        WriteCase{"off", JournalMode::Off, 2048, VacuumMode::Full, TextEncoding::Utf8, {}},
        WriteCase{"wal_passive", JournalMode::Wal, 4096, VacuumMode::None, TextEncoding::Utf8, CheckpointMode::Passive},
        WriteCase{"wal_full", JournalMode::Wal, 1024, VacuumMode::Full, TextEncoding::Utf8, CheckpointMode::Full},
        WriteCase{"wal_restart", JournalMode::Wal, 2048, VacuumMode::None, TextEncoding::Utf16Le, CheckpointMode::Restart},
        WriteCase{"wal_truncate", JournalMode::Wal, 65536, VacuumMode::Incremental, TextEncoding::Utf8,
                  CheckpointMode::Truncate},
        WriteCase{"wal_none", JournalMode::Wal, 4096, VacuumMode::None, TextEncoding::Utf8, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// A commit cut short after its first phase (by a crash, or by a failing write
// in the middle of it) leaves a hot journal that SQLite rolls back to the
// bytes the file had before.
TEST(WrittenHere, SqliteRollsBackACommitCutShort) {
  test::TempDir dir;
  for (std::uint64_t failing_write = 0; failing_write <= 6; ++failing_write) {
    auto vfs = testing::FaultVfs::create();
    const DbPath path = DbPath::from("/cut.db");
    ByteVec before;
    {
      auto made = Pager::create(vfs, path, PagerOptions{}, 1024, 0, TextEncoding::Utf8, VacuumMode::None);
      ASSERT_TRUE(made);
      auto pager = recovery::open_database(vfs, path, recovery::OpenSettings{});
      ASSERT_TRUE(pager);
      ASSERT_TRUE((*pager)->begin_write());
      ASSERT_TRUE(write_table(**pager, 200));
      ASSERT_TRUE((*pager)->commit());
      before = *vfs->inner()->snapshot(path);
      ASSERT_TRUE((*pager)->begin_write());
      ASSERT_TRUE((*pager)->set_page_count((*pager)->page_count() - 2));
      for (std::uint32_t p = 2; p <= (*pager)->page_count(); p += 3) {
        ASSERT_TRUE((*pager)->edit_page(p, [](MutByteSpan b) -> Result<void> {
          std::fill(b.begin(), b.begin() + 16, std::uint8_t{0xAB});
          return {};
        }));
      }
      if (failing_write == 0) {
        ASSERT_TRUE(*(*pager)->commit_phase_one());  // then the process dies
      } else {
        // The journal takes two writes (its records, then its header); the database writes follow.
        vfs->fail_write_after(failing_write, path);
        auto phase_one = (*pager)->commit_phase_one();
        ASSERT_FALSE(phase_one);
      }
    }
    vfs->clear_faults();
    const std::string copy = dir.file("cut" + std::to_string(failing_write) + ".db");
    for (const char* suffix : {"", "-journal"}) {
      const auto bytes = vfs->inner()->snapshot(path.with_suffix(suffix));
      if (!bytes) continue;
      FILE* f = std::fopen((copy + suffix).c_str(), "wb");
      std::fwrite(bytes->data(), 1, bytes->size(), f);
      std::fclose(f);
    }
    ASSERT_TRUE(std::filesystem::exists(copy + "-journal")) << failing_write;
    {
      oracle::Database db(copy);
      ASSERT_TRUE(db.query("SELECT count(*) FROM t").status.ok());
    }
    EXPECT_FALSE(std::filesystem::exists(copy + "-journal"));
    const std::string after = test::file_contents(copy);
    EXPECT_TRUE(ByteVec(after.begin(), after.end()) == before) << "write " << failing_write;
  }
}

}  // namespace
}  // namespace qv::sqlite
