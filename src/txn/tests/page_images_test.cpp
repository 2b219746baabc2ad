// Torn data-page writes through the whole stack. Before a page's first change
// after a checkpoint the engine logs the page's committed bytes, so a write of
// the page to the data file that a power cut tears is rebuilt from the log at
// recovery. A damaged page the log cannot rebuild stays CORRUPT, and damaged
// database and log files give CORRUPT or a correct recovery, never a crash.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <variant>

#include "pool/page.h"
#include "tree/tree.h"
#include "txn/versioned_store.h"
#include "txn/redo.h"
#include "txn/testing/tree_redo.h"
#include "txn/tree_redo.h"
#include "vfs/testing/fault_vfs.h"
#include "wal/recover.h"
#include "wal/segment.h"

namespace qv::txn {
namespace {

using tree::Datum;
using Model = testing::KeyedRows;
using Change = std::pair<std::int64_t, std::optional<std::string>>;  // no text: delete the key

const DbPath kPath = DbPath::from("/db/images.tvb");
constexpr std::uint64_t kTree = 9;
constexpr std::uint32_t kPageSize = 8192;

std::vector<tree::ColumnSpec> layout() { return testing::key_number_text_layout(); }

std::string text_for(std::int64_t key, int round) {
  return std::string(150 + static_cast<std::size_t>(key % 100), static_cast<char>('a' + (key + round) % 26));
}

// Puts of `count` keys from `first`, `step` apart, with texts of the round.
std::vector<Change> puts(std::int64_t first, std::int64_t count, std::int64_t step, int round) {
  std::vector<Change> out;
  for (std::int64_t i = 0; i < count; ++i) out.emplace_back(first + i * step, text_for(first + i * step, round));
  return out;
}

// Recovery and the rows of the recovered tree, or the first failure.
Result<Model> recover_rows(const VfsRef& vfs, std::uint64_t frames, std::uint64_t root) {
  QV_TRY(testing::Recovered opened, testing::recover_one_tree(vfs, kPath, frames, kTree));
  return testing::checked_rows(opened.db->pool(), kTree, root);
}

// The pages of the data file whose checksum fails, as a crash left them.
std::vector<std::uint64_t> damaged_pages(qv::testing::FaultVfs& vfs) {
  std::vector<std::uint64_t> out;
  auto file = vfs.open(kPath, OpenOptions{.kind = FileKind::MainDb});
  if (!file) return out;
  const std::uint64_t size = *(*file)->file_size();
  ByteVec page(kPageSize);
  for (std::uint64_t p = 2; (p + 1) * kPageSize <= size; ++p) {
    if (!(*file)->read_exact_at(p * kPageSize, page)) continue;
    if (!pool::page::verify_checksum(page, p)) out.push_back(p);
  }
  return out;
}

// One file with one tree over the whole stack, and the rows its commits left.
struct Stack {
  std::shared_ptr<qv::testing::FaultVfs> vfs = qv::testing::FaultVfs::create();
  StoreOptions options;
  std::unique_ptr<VersionedStore> engine;
  std::optional<tree::PagedTree> tree;
  std::uint64_t root = 0;
  Model model;

  explicit Stack(std::uint64_t frames, std::uint64_t segment_limit = wal::writer::kEngineSegmentLimit) {
    options.page_size = kPageSize;
    options.frames = frames;
    options.segment_limit = segment_limit;
    options.synchronous = wal::Synchronous::Full;
  }

  // A new file holding an empty tree, committed and checkpointed.
  Result<void> create() {
    QV_TRY(engine, VersionedStore::create(vfs, kPath, options));
    pool::Database& db = engine->database();
    QV_TRY(Transaction t, engine->begin(true));
    QV_TRY(root, db.allocate(1));
    QV_TRY(tree::LeafBuilder builder, tree::LeafBuilder::make(kPageSize, kTree, layout(), 1));
    QV_TRY(ByteVec image, builder.encode_empty());
    QV_TRY(std::uint64_t lsn, t.log(wal::Record{wal::PageImage{root, image}}));
    QV_TRY_VOID(pool::page::set_lsn(image, lsn));
    QV_TRY_VOID(db.install(root, image));
    QV_TRY_VOID(t.commit());
    QV_TRY_VOID(engine->checkpoint());
    tree.emplace(tree::PagedTree::attach(db.pool(), kTree, root, layout(), 1, 1, 0));
    return {};
  }

  // One transaction of the changes under the data file's write lock (an
  // eviction may write pages back); the model follows only a commit that
  // returned.
  Result<void> commit(const std::vector<Change>& changes) {
    pool::Database& db = engine->database();
    QV_TRY_VOID(db.begin_write());
    struct EndAccess {
      pool::Database& db;
      ~EndAccess() { (void)db.end_access(); }
    } end{db};
    QV_TRY(Transaction t, engine->begin(true));
    testing::TransactionLog log(t);
    Model next = model;
    for (const auto& [key, text] : changes) {
      if (text) {
        const std::vector<Datum> row{Datum::integer(key), Datum::integer(key * 3), Datum::text(*text)};
        QV_TRY_VOID(tree->put(db, log, row));
        next[key] = {key * 3, *text};
      } else {
        const std::vector<Datum> k{Datum::integer(key)};
        QV_TRY_VOID(tree->delete_key(db, log, k));
        next.erase(key);
      }
    }
    QV_TRY_VOID(t.commit());
    model = std::move(next);
    return {};
  }

  // Drops the engine after a crash and opens the file again: recovery, the
  // tree's pages claimed, the log cut at its end, then a fold through the
  // engine's checkpoint, which images the pages it writes.
  Result<void> reopen() {
    tree.reset();
    engine.reset();
    QV_TRY(testing::Recovered opened, testing::recover_one_tree(vfs, kPath, options.frames, kTree));
    auto& [db, outcome] = opened;
    QV_TRY_VOID(db->load_free_map());
    {
      QV_TRY(tree::PagedTree t, tree::PagedTree::attach_scanned(db->pool(), kTree, root, layout(), 1));
      QV_TRY(std::vector<tree::OccupiedPage> occupied, t.pages_occupied(db->pool()));
      for (const tree::OccupiedPage& p : occupied) QV_TRY_VOID(db->claim(p.page));
    }
    QV_TRY_VOID(wal::recover::truncate_after(*vfs, kPath, outcome));
    QV_TRY(auto resume, engine::resume_above_every_stamp(*db, outcome));
    QV_TRY(engine, VersionedStore::assemble(vfs, kPath, options, std::move(db), outcome, resume.first, resume.second));
    QV_TRY_VOID(engine->checkpoint());
    QV_TRY(tree::PagedTree t, tree::PagedTree::attach_scanned(engine->database().pool(), kTree, root, layout(), 1));
    tree.emplace(std::move(t));
    return {};
  }

  // Makes what the data file holds now durable, a torn write included, as a
  // disk that wrote it before the power went would.
  void keep_data_file() {
    auto file = vfs->open(kPath, OpenOptions{.kind = FileKind::MainDb});
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->sync(0));
  }
  // Writes every dirty page back as evictions do, one page at a time; the
  // first failure stops it.
  Result<void> evict_dirty_pages() {
    pool::Database& db = engine->database();
    pool::Pool& pool = db.pool();
    QV_TRY_VOID(db.begin_write());
    for (std::uint32_t f = 0; f < pool.frame_total(); ++f) {
      const auto page = pool.page_in_frame(f);
      if (!page || !pool.is_dirty(f)) continue;
      if (auto r = pool.write_back(f, *page, true); !r) {
        (void)db.end_access();
        return fail(std::move(r).error());
      }
    }
    return db.end_access();
  }
  // The process dies and the power goes: what was not synced is lost.
  void crash() {
    tree.reset();
    engine.reset();
    vfs->power_cut();
    vfs->clear_faults();
  }
};

#define QV_ASSERT_OK(expr)                                   \
  do {                                                       \
    auto qv_r = (expr);                                      \
    ASSERT_TRUE(qv_r) << #expr << ": " << qv_r.error().detail(); \
  } while (0)

// Lists every record recovery hands over.
class Listing final : public wal::Redo {
 public:
  struct Entry {
    std::uint64_t lsn, txn;
    std::uint8_t kind;
    wal::RecordPages pages, whole;
  };
  Result<std::optional<std::uint64_t>> page_lsn(std::uint64_t) override { return std::nullopt; }
  Result<void> redo(const wal::Record& r, const std::vector<bool>&) override {
    entries.push_back({r.lsn, r.txn, r.kind(), r.pages(), r.whole_pages()});
    return {};
  }
  std::vector<Entry> entries;
};

// In every stretch of the log between two checkpoints, the first record for a
// page that needs what the page held is preceded by an image of the page (one
// with no transaction), or by a record that gave the page whole in the same
// transaction or in one that committed; and no page is imaged twice in a
// stretch.
TEST(PageImages, EveryPageIsImagedBeforeItsFirstChangeAfterACheckpoint) {
  Stack s(4096);
  QV_ASSERT_OK(s.create());
  // A checkpoint retires the segments wholly behind it, so each stretch is
  // listed before the checkpoint that ends it, from the one before (the
  // first from the log's start), and the listings are joined by position.
  Listing listing;
  auto list_stretch = [&](bool from_start) -> Result<void> {
    wal::RecoveryStart start;
    if (from_start) {
      start.identity = s.engine->database().meta().identity;
      start.start_lsn = 8;
      start.start_sequence = 1;
    } else {
      start = recovery_start(s.engine->database().meta());
      start.highest_commit = 0;
    }
    Listing stretch;
    QV_TRY_VOID(wal::recover::recover(*s.vfs, kPath, start, stretch));
    for (const Listing::Entry& e : stretch.entries)
      if (listing.entries.empty() || e.lsn > listing.entries.back().lsn) listing.entries.push_back(e);
    return {};
  };
  std::mt19937_64 rng(11);
  for (int round = 0; round < 12; ++round) {
    std::vector<Change> changes = puts(static_cast<std::int64_t>(rng() % 40), 30, 7, round);
    for (int d = 0; d < 6; ++d) changes.emplace_back(static_cast<std::int64_t>(rng() % 250), std::nullopt);
    QV_ASSERT_OK(s.commit(changes));
    if (round % 4 == 3) {
      QV_ASSERT_OK(list_stretch(round == 3));
      QV_ASSERT_OK(s.engine->checkpoint());
    }
  }
  QV_ASSERT_OK(list_stretch(false));

  std::map<std::uint64_t, std::uint64_t> based;  // page -> transaction whose base it has (0: an image)
  std::map<std::uint64_t, int> imaged;
  std::size_t checkpoints = 0, images = 0, row_records = 0;
  for (const Listing::Entry& e : listing.entries) {
    if (e.kind == wal::Record{wal::Commit{}}.kind()) {
      // A committed record that gave a page whole is every later change's base.
      for (auto& [page, txn] : based)
        if (txn == e.txn) txn = 0;
      continue;
    }
    if (e.kind == wal::Record{wal::Checkpoint{}}.kind()) {
      based.clear();
      imaged.clear();
      ++checkpoints;
      continue;
    }
    for (std::size_t i = 0; i < e.pages.count; ++i) {
      const std::uint64_t page = e.pages.pages[i];
      if (e.txn == 0) {
        EXPECT_EQ(++imaged[page], 1) << "page " << page << " imaged twice, at " << e.lsn;
        based[page] = 0;
        ++images;
      } else if (e.whole.holds(page)) {
        based.try_emplace(page, e.txn);
      } else {
        ++row_records;
        const auto it = based.find(page);
        EXPECT_TRUE(it != based.end() && (it->second == 0 || it->second == e.txn))
            << "page " << page << " changed at " << e.lsn << " with no base in the log";
      }
    }
  }
  EXPECT_EQ(checkpoints, 4u);  // the one after the tree was made and three more
  EXPECT_GT(images, 0u);
  EXPECT_GT(row_records, images);  // later changes of an imaged page log no second image
}

// A transaction that gave a committed page whole is that page's only base in
// the log; when it rolls back, the page gets an image of what the rollback
// left, under the rolled-back transaction (redone behind its Abort, as its
// own image is), and a later change of the page needs no other.
TEST(PageImages, RollbackImagesThePagesItsTransactionGaveWhole) {
  Stack s(4096);
  QV_ASSERT_OK(s.create());
  QV_ASSERT_OK(s.commit(puts(0, 10, 1, 0)));
  QV_ASSERT_OK(s.engine->checkpoint());
  pool::Database& db = s.engine->database();
  {
    auto t = s.engine->begin(true);
    ASSERT_TRUE(t);
    ByteVec image;
    {
      auto guard = db.pool().fetch(s.root);
      ASSERT_TRUE(guard);
      image.assign(guard->bytes().begin(), guard->bytes().end());
    }
    auto lsn = t->log(wal::Record{wal::PageImage{s.root, image}});
    ASSERT_TRUE(lsn);
    ASSERT_TRUE(pool::page::set_lsn(image, *lsn));
    ASSERT_TRUE(db.install(s.root, image));
    EXPECT_FALSE(s.engine->page_images().covers(s.root));
    RecordingUndo undo;
    QV_ASSERT_OK(t->rollback(undo));
    EXPECT_TRUE(s.engine->page_images().covers(s.root));
  }
  QV_ASSERT_OK(s.commit(puts(3, 2, 1, 1)));

  Listing listing;
  wal::RecoveryStart start;
  start.identity = db.meta().identity;
  start.start_lsn = db.meta().redo_lsn;
  start.start_sequence = db.meta().redo_segment;
  QV_ASSERT_OK(wal::recover::recover(*s.vfs, kPath, start, listing));
  // What recovery redoes for the page: the rolled-back transaction's own
  // image (a rolled-back transaction is redone, restores and all), then the
  // image the rollback left, logged under that transaction too, then the
  // later commit's row records.
  std::vector<const Listing::Entry*> on_root;
  for (const Listing::Entry& e : listing.entries)
    if (e.pages.holds(s.root)) on_root.push_back(&e);
  ASSERT_GE(on_root.size(), 3u);
  EXPECT_NE(on_root[0]->txn, 0u);
  EXPECT_EQ(on_root[0]->kind, wal::Record{wal::PageImage{}}.kind());
  EXPECT_EQ(on_root[1]->txn, on_root[0]->txn);
  EXPECT_EQ(on_root[1]->kind, wal::Record{wal::PageImage{}}.kind());
  for (std::size_t i = 2; i < on_root.size(); ++i) {
    EXPECT_NE(on_root[i]->txn, 0u);
    EXPECT_NE(on_root[i]->txn, on_root[0]->txn);
    EXPECT_EQ(on_root[i]->whole.count, 0u);
  }
}

// A write of a changed page that a power cut tears, in the checkpoint's fold
// or in an eviction's write-back between checkpoints, leaves the page damaged
// in the file; recovery rebuilds it from the log, and the file takes writes
// afterwards. Each write to the data file is torn in turn.
TEST(PageImages, TornPageWriteAfterACheckpointIsRebuiltFromTheLog) {
  for (const bool in_checkpoint : {true, false}) {
    SCOPED_TRACE(in_checkpoint ? "the checkpoint's fold" : "evictions");
    std::size_t torn = 0;
    for (std::uint64_t k = 1;; ++k) {
      SCOPED_TRACE("write " + std::to_string(k));
      Stack s(4096);
      ASSERT_TRUE(s.create());
      for (int b = 0; b < 10; ++b) QV_ASSERT_OK(s.commit(puts(b * 60, 60, 1, 0)));
      QV_ASSERT_OK(s.engine->checkpoint());
      const Model checkpointed = s.model;
      ASSERT_TRUE(damaged_pages(*s.vfs).empty());

      QV_ASSERT_OK(s.commit(puts(5, 40, 13, 1)));
      s.vfs->tear_write_after(k, 512, kPath);
      if (in_checkpoint) (void)s.engine->checkpoint();
      else (void)s.evict_dirty_pages();
      if (s.vfs->injected_failures() == 0) break;  // fewer writes than k
      ASSERT_NE(s.model, checkpointed);
      s.keep_data_file();
      s.crash();
      torn += damaged_pages(*s.vfs).size();

      auto got = recover_rows(s.vfs, 4096, s.root);
      ASSERT_TRUE(got) << got.error().detail();
      EXPECT_EQ(*got, s.model);

      QV_ASSERT_OK(s.reopen());
      EXPECT_TRUE(damaged_pages(*s.vfs).empty());
      QV_ASSERT_OK(s.commit(puts(100000, 30, 1, 7)));
      s.crash();
      auto again = recover_rows(s.vfs, 4096, s.root);
      ASSERT_TRUE(again) << again.error().detail();
      EXPECT_EQ(*again, s.model);
    }
    EXPECT_GT(torn, 0u) << "no torn write left a damaged page";
  }
}

// A page damaged where the log holds no change of it since the checkpoint has
// nothing to be rebuilt from: recovery replays the other pages and leaves it,
// and reading it is CORRUPT with the page's checksum error.
TEST(PageImages, DamagedPageWithoutAnImageStaysCorrupt) {
  Stack s(4096);
  QV_ASSERT_OK(s.create());
  for (int b = 0; b < 4; ++b) QV_ASSERT_OK(s.commit(puts(b * 60, 60, 1, 0)));
  QV_ASSERT_OK(s.engine->checkpoint());
  QV_ASSERT_OK(s.commit(puts(0, 5, 1, 2)));  // changes the first leaf only
  pool::Pool& pool = s.engine->database().pool();
  auto occupied = s.tree->pages_occupied(pool);
  ASSERT_TRUE(occupied);
  std::uint64_t untouched = 0;
  for (const tree::OccupiedPage& p : *occupied) {
    auto frame = pool.resolve(p.page);
    ASSERT_TRUE(frame);
    if (p.page != s.root && !pool.is_dirty(*frame)) untouched = std::max(untouched, p.page);
  }
  ASSERT_NE(untouched, 0u);
  {
    auto file = s.vfs->open(kPath, OpenOptions{.kind = FileKind::MainDb});
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write_all_at(untouched * kPageSize + 1024, ByteVec(kPageSize / 2, 0)));
    ASSERT_TRUE((*file)->sync(0));
  }
  s.crash();
  EXPECT_EQ(damaged_pages(*s.vfs), std::vector<std::uint64_t>{untouched});
  auto got = recover_rows(s.vfs, 4096, s.root);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().extended_code, code::kCorrupt);
  EXPECT_EQ(std::string(got.error().detail()).substr(0, 5 + std::to_string(untouched).size() + 10),
            "page " + std::to_string(untouched) + " checksum ")
      << got.error().detail();
}

// Damaged copies of one file: truncated, bit-flipped and zero-filled database
// and log. Each opens to the rows of a commit that was made (a damaged log
// tail may lose the last ones) with a sound tree, or fails with CORRUPT.
TEST(PageImages, DamagedFilesGiveCorruptOrACorrectRecovery) {
  Stack s(64);
  QV_ASSERT_OK(s.create());
  std::vector<Model> states{s.model};
  for (int round = 0; round < 24; ++round) {
    QV_ASSERT_OK(s.commit(puts(round * 37 % 600, 25, 11, round)));
    states.push_back(s.model);
    if (round % 5 == 4) QV_ASSERT_OK(s.engine->checkpoint());
  }
  s.crash();
  auto& inner = *s.vfs->inner();
  const std::uint64_t db_size = *(*inner.open(kPath, OpenOptions{.kind = FileKind::MainDb}))->file_size();
  const std::uint64_t pages = db_size / kPageSize;
  std::vector<std::uint64_t> segments;
  for (std::uint64_t seq = 1; seq < 200; ++seq)
    if (*inner.access(wal::writer::segment_path(kPath, std::nullopt, seq), AccessKind::Exists)) segments.push_back(seq);
  ASSERT_FALSE(segments.empty());

  struct Damage {
    std::string what;
    DbPath path;
    std::uint64_t offset;  // where the damage starts
    std::uint64_t length;  // 0: cut the file at offset
    bool flip;             // flip one byte instead of zeroing
  };
  std::vector<Damage> damages;
  for (std::uint64_t p = 0; p < pages; ++p) {
    damages.push_back({"flip in page " + std::to_string(p), kPath, p * kPageSize + kPageSize / 2 + 3, 1, true});
    if (p >= 2) damages.push_back({"zeroed page " + std::to_string(p), kPath, p * kPageSize, kPageSize, false});
  }
  for (std::uint64_t keep : {std::uint64_t{0}, pages / 2, pages - 1})
    damages.push_back({"database cut to " + std::to_string(keep) + " pages", kPath, keep * kPageSize, 0, false});
  const std::uint64_t newest = segments.back();
  const DbPath tail = wal::writer::segment_path(kPath, std::nullopt, newest);
  const std::uint64_t tail_size = *(*inner.open(tail, OpenOptions{.kind = FileKind::Wal}))->file_size();
  for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{40}, tail_size / 3, tail_size / 2, tail_size - 100}) {
    damages.push_back({"newest segment cut at " + std::to_string(at), tail, at, 0, false});
    damages.push_back({"flip in the newest segment at " + std::to_string(at), tail, at, 1, true});
    damages.push_back({"zeros in the newest segment at " + std::to_string(at), tail, at, 64, false});
  }

  std::map<DbPath, ByteVec> files;
  auto keep = [&](const DbPath& path) {
    auto f = inner.open(path, OpenOptions{.kind = FileKind::MainDb});
    ASSERT_TRUE(f);
    ByteVec all(*(*f)->file_size());
    ASSERT_TRUE((*f)->read_exact_at(0, all));
    files[path] = std::move(all);
  };
  keep(kPath);
  for (std::uint64_t seq : segments) keep(wal::writer::segment_path(kPath, std::nullopt, seq));

  std::size_t recovered_ok = 0;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    auto copy = qv::testing::FaultVfs::create();
    for (const auto& [path, bytes] : files) {
      ByteVec b = bytes;
      if (path == d.path) {
        if (d.length == 0) {
          b.resize(std::min<std::uint64_t>(d.offset, b.size()));
        } else if (d.offset < b.size()) {
          for (std::uint64_t i = d.offset; i < std::min<std::uint64_t>(d.offset + d.length, b.size()); ++i)
            b[i] = d.flip ? static_cast<std::uint8_t>(b[i] ^ 0x10) : 0;
        }
      }
      auto f = copy->open(path, OpenOptions{.kind = FileKind::MainDb, .create = true});
      ASSERT_TRUE(f);
      ASSERT_TRUE((*f)->write_all_at(0, b));
      ASSERT_TRUE((*f)->sync(0));
    }
    auto got = recover_rows(copy, 64, s.root);
    if (!got) {
      EXPECT_EQ(got.error().code(), PrimaryCode::Corrupt) << got.error().to_string() << ": " << got.error().detail();
      continue;
    }
    ++recovered_ok;
    const bool some_commit = std::find(states.begin(), states.end(), *got) != states.end();
    EXPECT_TRUE(some_commit) << "recovered " << got->size() << " rows that no commit left";
    if (d.path == kPath) {
      EXPECT_TRUE(*got == s.model) << "a damaged data file lost commits the log holds: " << got->size() << " rows of "
                                   << s.model.size();
    }
  }
  EXPECT_GT(recovered_ok, damages.size() / 4);
}

}  // namespace
}  // namespace qv::txn
