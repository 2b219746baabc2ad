// Pages a transaction releases stay its committed state's until it ends: a
// tree released and a new one bulk-built in the same transaction, then a
// power cut before the commit, leave the committed tree whole. Once the
// transaction has committed its released pages are handed out again.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "tree/image_tree.h"
#include "tree/paged/extents.h"
#include "tree/paged/occupancy.h"
#include "tree/tree.h"
#include "txn/versioned_store.h"
#include "txn/redo.h"
#include "txn/testing/transaction_log.h"
#include "txn/testing/tree_redo.h"
#include "txn/testing/tree_undo.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::txn {
namespace {

using tree::Datum;

const DbPath kPath = DbPath::from("released.tvb");
constexpr std::uint64_t kOld = 5, kNew = 6;

std::vector<tree::ColumnSpec> layout() { return testing::key_number_text_layout(); }

StoreOptions options() {
  StoreOptions o;
  o.frames = 512;  // the built values' extent pages stay dirty in the pool until the checkpoint
  return o;
}

// Rows (i, i * tag, text) for i in [0, n); some texts are long enough to go out of line.
struct Rows {
  std::vector<std::vector<Datum>> rows;
  std::vector<std::string> texts;
  Rows(std::int64_t n, std::int64_t tag) {
    for (std::int64_t i = 0; i < n; ++i)
      texts.push_back(std::string(i % 50 == 0 ? 9000 : 150, static_cast<char>('a' + (i + tag) % 26)));
    for (std::int64_t i = 0; i < n; ++i)
      rows.push_back({Datum::integer(i), Datum::integer(i * tag), Datum::text(texts[static_cast<std::size_t>(i)])});
  }
};

Result<tree::PagedTree> bulk(pool::Database& db, tree::TreeLog& log, std::uint64_t id, const Rows& rows) {
  tree::RowList source(rows.rows);
  return tree::PagedTree::bulk_build_rows(db, &log, id, layout(), 1, source);
}

// The tree of the old rows, bulk-built in a committed transaction and checkpointed.
Result<tree::PagedTree> committed_tree(VersionedStore& engine, const Rows& rows) {
  QV_TRY(Transaction t, engine.begin(true));
  testing::TransactionLog log(t);
  QV_TRY(tree::PagedTree built, bulk(engine.database(), log, kOld, rows));
  QV_TRY(std::uint64_t stamp, t.commit());
  QV_TRY(std::uint64_t sequence, engine.checkpoint());
  (void)stamp, (void)sequence;
  return built;
}

// Every page of the tree and of its out-of-line values.
std::set<std::uint64_t> pages_of(pool::Database& db, tree::PagedTree& t) {
  std::set<std::uint64_t> out;
  auto occupied = t.pages_occupied(db.pool());
  EXPECT_TRUE(occupied) << occupied.error().detail();
  if (occupied)
    for (const auto& entry : *occupied) out.insert(entry.page);
  return out;
}

// Releases the tree's pages and values, each after its record, as a drop does.
void release_tree(pool::Database& db, tree::TreeLog& log, std::uint64_t root) {
  auto released = tree::paged::occupancy::released(db.pool(), root);
  ASSERT_TRUE(released) << released.error().detail();
  for (const pool::ExtentRef& ref : released->values) ASSERT_TRUE(tree::paged::free_extent(db, log, ref));
  for (std::uint64_t page : released->tree_pages) {
    ASSERT_TRUE(log.log_body(wal::PageFreed{page}));
    ASSERT_TRUE(db.release(page, 1));
  }
}

// The committed tree after recovery of the file.
void expect_recovered(const std::shared_ptr<qv::testing::FaultVfs>& vfs, std::uint64_t root, const Rows& want) {
  auto db = pool::Database::open_before_recovery(vfs, kPath, 512, false);
  ASSERT_TRUE(db) << db.error().detail();
  TreeRows rows = TreeRows().with_tree(kOld, layout(), 1);
  auto outcome = recover_with_rows(*vfs, kPath, **db, rows);
  ASSERT_TRUE(outcome) << outcome.error().detail();
  auto t = tree::PagedTree::attach_scanned((*db)->pool(), kOld, root, layout(), 1);
  ASSERT_TRUE(t) << t.error().detail();
  auto checked = t->check((*db)->pool());
  ASSERT_TRUE(checked) << checked.error().detail();
  auto back = t->rows((*db)->pool());
  ASSERT_TRUE(back) << back.error().detail();
  ASSERT_EQ(back->size(), want.rows.size());
  for (std::size_t i = 0; i < back->size(); ++i) ASSERT_EQ((*back)[i], tree::datum::own_row(want.rows[i])) << i;
}

TEST(ReleasedPages, ADropAndABulkBuildCutBeforeCommitLeaveTheCommittedTree) {
  auto vfs = qv::testing::FaultVfs::create();
  const Rows old_rows(3000, 1), new_rows(3000, 7);
  std::uint64_t root = 0;
  std::set<std::uint64_t> old_pages;
  {
    auto engine = VersionedStore::create(vfs, kPath, options()).value();
    pool::Database& db = engine->database();
    ASSERT_TRUE(db.begin_write());  // built pages go straight to the file
    {
      auto built = committed_tree(*engine, old_rows);
      ASSERT_TRUE(built) << built.error().detail();
      root = built->root();
      old_pages = pages_of(db, *built);
    }

    auto t = engine->begin(true).value();
    testing::TransactionLog log(t);
    release_tree(db, log, root);
    auto built = bulk(db, log, kNew, new_rows);
    ASSERT_TRUE(built) << built.error().detail();
    for (std::uint64_t page : pages_of(db, *built))
      EXPECT_FALSE(old_pages.contains(page)) << "page " << page << " of the released tree was written over";
    vfs->power_cut();  // the transaction is dropped unfinished, with the engine
  }
  vfs->clear_faults();
  expect_recovered(vfs, root, old_rows);
}

TEST(ReleasedPages, ComeBackOnceTheReleasingTransactionHasCommitted) {
  auto vfs = qv::testing::FaultVfs::create();
  auto engine = VersionedStore::create(vfs, kPath, options()).value();
  pool::Database& db = engine->database();
  ASSERT_TRUE(db.begin_write());
  std::set<std::uint64_t> old_pages;
  {
    auto built = committed_tree(*engine, Rows(3000, 1));
    ASSERT_TRUE(built) << built.error().detail();
    old_pages = pages_of(db, *built);

    auto drop = engine->begin(true).value();
    testing::TransactionLog drop_log(drop);
    release_tree(db, drop_log, built->root());
    for (std::uint64_t p : old_pages) EXPECT_TRUE(db.page_is_allocated(p)) << p;
    EXPECT_FALSE(old_pages.contains(db.allocate(1).value()));
    ASSERT_TRUE(drop.commit());
  }
  // The checkpoint writes the map with them free.
  ASSERT_TRUE(engine->checkpoint());
  for (std::uint64_t p : old_pages) EXPECT_FALSE(db.page_is_allocated(p)) << p;
  EXPECT_EQ(db.allocate(1).value(), *old_pages.begin());
}

// A bulk build writes its pages straight to the file, stamped with records
// of its own transaction, onto pages an earlier transaction released. Before
// a page goes, the log is durable through its stamp: the release that freed
// the page is then durable too (under NORMAL its commit returned before it
// was), and recovery never meets a stamp past the log's end when it replays
// the earlier transaction's changes to that page.
TEST(ReleasedPages, ABulkBuildOverPagesAnEarlierCommitReleasedWaitsForTheLog) {
  for (wal::Synchronous policy : {wal::Synchronous::Normal, wal::Synchronous::Full}) {
    SCOPED_TRACE(std::string(wal::synchronous::name(policy)));
    auto vfs = qv::testing::FaultVfs::create();
    const Rows old_rows(3000, 1), changed(3000, 2), new_rows(3000, 7);
    std::uint64_t root = 0;
    std::set<std::uint64_t> old_pages;
    {
      StoreOptions o = options();
      o.synchronous = policy;
      auto engine = VersionedStore::create(vfs, kPath, o).value();
      pool::Database& db = engine->database();
      ASSERT_TRUE(db.begin_write());
      {
        auto built = committed_tree(*engine, old_rows);
        ASSERT_TRUE(built) << built.error().detail();
        root = built->root();
        old_pages = pages_of(db, *built);
        auto drop = engine->begin(true).value();
        testing::TransactionLog drop_log(drop);
        for (std::size_t i = 0; i < changed.rows.size(); i += 97) ASSERT_TRUE(built->put(db, drop_log, changed.rows[i]));
        release_tree(db, drop_log, root);
        ASSERT_TRUE(drop.commit());
      }
      auto t = engine->begin(true).value();
      testing::TransactionLog log(t);
      auto built = bulk(db, log, kNew, new_rows);
      ASSERT_TRUE(built) << built.error().detail();
      std::size_t reused = 0;
      for (std::uint64_t page : pages_of(db, *built)) reused += old_pages.contains(page);
      ASSERT_GT(reused, 0u);
      vfs->power_cut();
    }
    vfs->clear_faults();
    auto db = pool::Database::open_before_recovery(vfs, kPath, 512, false);
    ASSERT_TRUE(db) << db.error().detail();
    TreeRows rows = TreeRows().with_tree(kOld, layout(), 1);
    auto outcome = recover_with_rows(*vfs, kPath, **db, rows);
    ASSERT_TRUE(outcome) << outcome.error().detail();
    if (outcome->transactions_committed == 0) expect_recovered(vfs, root, old_rows);  // the drop was lost
  }
}

// A rollback puts rows back, not pages: the leaves its deletes merged away
// stay merged and the out-of-line values they freed stay freed, since every
// undone row brings its values along and is written anew. The pages the
// rolled-back transaction released are used by nothing afterwards and come
// back free; a later transaction that takes them, then a power cut, leave the
// restored tree whole.
TEST(ReleasedPages, ARolledBackTransactionsReleasesAreUnusedAndComeBackFree) {
  auto vfs = qv::testing::FaultVfs::create();
  const Rows old_rows(3000, 1), all_rows(4000, 1);
  auto engine = VersionedStore::create(vfs, kPath, options()).value();
  pool::Database& db = engine->database();
  ASSERT_TRUE(db.begin_write());
  auto t = committed_tree(*engine, old_rows);
  ASSERT_TRUE(t) << t.error().detail();
  const std::set<std::uint64_t> before = pages_of(db, *t);

  std::set<std::uint64_t> released;
  {
    auto doomed = engine->begin(true).value();
    testing::TransactionLog log(doomed, testing::TransactionLog::Undo::Keep);
    for (std::int64_t key = 2999; key >= 500; --key) {  // from the right: emptied leaves merge
      auto gone = t->delete_key(db, log, std::vector<Datum>{Datum::integer(key)});
      ASSERT_TRUE(gone && *gone) << key;
    }
    const std::set<std::uint64_t> now = pages_of(db, *t);
    for (std::uint64_t page : before)
      if (!now.contains(page)) released.insert(page);
    ASSERT_GT(t->counters().merges, 20u);
    ASSERT_GT(released.size(), 100u) << "the deletes merge leaves and free values";
    for (std::uint64_t page : released) EXPECT_TRUE(db.page_is_allocated(page)) << "held while it is open: " << page;
    testing::TransactionLog restoring(doomed);
    testing::TreeUndo undo(db, restoring);
    undo.add(*t);
    ASSERT_TRUE(doomed.rollback(undo));
  }
  ASSERT_TRUE(t->check(db.pool()));
  ASSERT_EQ(t->rows(db.pool()).value().size(), old_rows.rows.size());
  const std::set<std::uint64_t> after = pages_of(db, *t);
  for (std::uint64_t page : released) EXPECT_FALSE(after.contains(page)) << "the restored tree uses page " << page;
  ASSERT_TRUE(db.free_released_pages());
  for (std::uint64_t page : released) EXPECT_FALSE(db.page_is_allocated(page)) << page;

  {
    auto later = engine->begin(true).value();
    testing::TransactionLog log(later);
    for (std::size_t i = old_rows.rows.size(); i < all_rows.rows.size(); ++i) ASSERT_TRUE(t->put(db, log, all_rows.rows[i]));
    ASSERT_TRUE(later.commit());
  }
  std::size_t reused = 0;
  for (std::uint64_t page : pages_of(db, *t)) reused += released.contains(page);
  EXPECT_GT(reused, 0u) << "the later transaction takes released pages";
  const std::uint64_t root = t->root();
  vfs->power_cut();
  engine.reset();
  vfs->clear_faults();
  expect_recovered(vfs, root, all_rows);
}

// A put that is refused because its key is present takes no pages for its
// out-of-line values: right after the commit, and after the checkpoint, the
// file has as many pages allocated as before the refused puts, small shared
// values and values of their own pages alike.
TEST(ReleasedPages, ARefusedPutAbsentTakesNoPages) {
  auto vfs = qv::testing::FaultVfs::create();
  auto engine = VersionedStore::create(vfs, kPath, options()).value();
  pool::Database& db = engine->database();
  ASSERT_TRUE(db.begin_write());
  auto t = committed_tree(*engine, Rows(100, 1));
  ASSERT_TRUE(t) << t.error().detail();
  auto allocated = [&] {
    std::uint64_t n = 0;
    for (std::uint64_t p = 0; p < db.page_count(); ++p) n += db.page_is_allocated(p);
    return n;
  };
  const std::uint64_t before = allocated();
  const std::uint64_t pages = db.page_count();
  for (const std::size_t size : {std::size_t{700}, std::size_t{20000}}) {
    const std::string value(size, 'z');
    auto txn = engine->begin(true).value();
    testing::TransactionLog log(txn);
    for (std::int64_t key = 0; key < 20; ++key) {
      auto stored = t->put_absent(db, log, std::vector<Datum>{Datum::integer(key), Datum::integer(0), Datum::text(value)});
      ASSERT_TRUE(stored) << stored.error().detail();
      EXPECT_FALSE(*stored) << key;
    }
    ASSERT_TRUE(txn.commit());
    EXPECT_EQ(allocated(), before) << size << " bytes, after the commit";
    ASSERT_TRUE(engine->checkpoint());
    EXPECT_EQ(allocated(), before) << size << " bytes, after the checkpoint";
  }
  EXPECT_EQ(db.page_count(), pages);
}

}  // namespace
}  // namespace qv::txn
