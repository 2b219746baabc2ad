// The whole stack (a paged tree through the versioned store) over buffer
// pools far smaller than the data: evictions, spills and swizzled children
// under a wide fan-out, transactions that dirty many times more pages than
// the pool holds, and checkpoints taken while such a transaction is open.
// Every run is checked row by row against a model, then recovered from the
// file and the log and checked again.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "pool/page.h"
#include "tree/tree.h"
#include "txn/versioned_store.h"
#include "txn/testing/tree_redo.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::txn {
namespace {

using tree::Datum;
using Model = testing::NumberTextRows;

const DbPath kPath = DbPath::from("small.tvb");
constexpr std::uint64_t kTree = 9;
constexpr std::uint32_t kPageSize = 8192;

std::vector<tree::ColumnSpec> layout() { return testing::key_number_text_layout(); }

std::string text_for(std::int64_t key, int round) {
  return std::string(300 + static_cast<std::size_t>(key * 7 % 300), static_cast<char>('a' + (key + round) % 26));
}

struct Stack {
  std::shared_ptr<qv::testing::FaultVfs> vfs = qv::testing::FaultVfs::create();
  std::unique_ptr<VersionedStore> engine;
  std::optional<tree::PagedTree> tree;
  std::uint64_t root = 0;
  Model committed;

  explicit Stack(std::uint64_t frames) {
    StoreOptions o;
    o.page_size = kPageSize;
    o.frames = frames;
    o.segment_limit = 64 * 1024;  // small segments: checkpoints retire some
    auto made = VersionedStore::create(vfs, kPath, o);
    EXPECT_TRUE(made) << made.error().detail();
    if (!made) return;
    engine = std::move(*made);
    pool::Database& db = engine->database();
    auto t = engine->begin(true);
    auto page = db.allocate(1);
    auto builder = tree::LeafBuilder::make(kPageSize, kTree, layout(), 1);
    EXPECT_TRUE(t && page && builder);
    auto image = builder->encode_empty();
    auto lsn = t->log(wal::Record{wal::PageImage{*page, *image}});
    EXPECT_TRUE(lsn && pool::page::set_lsn(*image, *lsn) && db.install(*page, *image) && t->commit());
    root = *page;
    tree = tree::PagedTree::attach(db.pool(), kTree, root, layout(), 1, 1, 0);
  }

  pool::Database& db() { return engine->database(); }
  pool::Pool& pool() { return engine->database().pool(); }

  Result<void> put(testing::TransactionLog& log, Model& model, std::int64_t key, int round) {
    const std::string text = text_for(key, round);
    const std::int64_t n = key * 1000 + round;
    const std::vector<Datum> row{Datum::integer(key), Datum::integer(n), Datum::text(text)};
    QV_TRY_VOID(tree->put(db(), log, row));
    model[key] = {n, text};
    return {};
  }

  // Commits rows for keys [from, to) in one transaction, then checkpoints.
  Result<void> commit_and_checkpoint(std::int64_t from, std::int64_t to) {
    QV_TRY(Transaction t, engine->begin(true));
    testing::TransactionLog log(t);
    for (std::int64_t key = from; key < to; ++key) QV_TRY_VOID(put(log, committed, key, 0));
    QV_TRY_VOID(t.commit());
    QV_TRY_VOID(engine->checkpoint());
    return {};
  }

  // What the tree holds for the key.
  std::optional<std::pair<std::int64_t, std::string>> read(std::int64_t key) {
    const std::vector<Datum> k{Datum::integer(key)};
    auto got = tree->point(pool(), k);
    EXPECT_TRUE(got) << got.error().detail();
    if (!got || !*got) return std::nullopt;
    return testing::number_text_of(**got).second;
  }
};

Model rows_of(tree::PagedTree& tree, pool::Pool& pool) {
  auto rows = testing::number_text_rows(tree, pool);
  EXPECT_TRUE(rows) << rows.error().detail();
  return rows ? *rows : Model{};
}

// Drops the engine, loses power, recovers the file through the log and
// answers the rows of the tree, which must pass the structure check.
Model recovered(Stack& s, std::uint64_t frames) {
  s.tree.reset();
  s.engine.reset();
  s.vfs->power_cut();
  auto db = testing::recover_number_text_tree(s.vfs, kPath, frames, kTree);
  EXPECT_TRUE(db) << db.error().detail();
  if (!db) return {};
  auto tree = tree::PagedTree::attach_scanned((*db)->pool(), kTree, s.root, layout(), 1);
  EXPECT_TRUE(tree) << tree.error().detail();
  if (!tree) return {};
  auto checked = tree->check((*db)->pool());
  EXPECT_TRUE(checked) << checked.error().detail();
  return rows_of(*tree, (*db)->pool());
}

#define ASSERT_OK(expr)                                 \
  do {                                                  \
    const auto& qv_done = (expr);                       \
    ASSERT_TRUE(qv_done) << qv_done.error().detail();   \
  } while (0)

// Committed rows over many leaves, then transactions that change rows
// spread over all of them, so committed dirty pages, uncommitted dirty pages,
// clean pages and the interior pages above them compete for a few frames.
// Without a lock on the file every dirty page leaves through the spill file;
// holding the writing lock, committed pages go to the file and uncommitted
// ones to the spill file.
TEST(SmallPool, WideFanOutWithCommittedAndUncommittedPagesMixed) {
  struct Case {
    std::uint64_t frames;
    bool locked;
  };
  for (const auto [frames, locked] : {Case{8, false}, Case{12, false}, Case{16, false}, Case{24, false},
                                      Case{8, true}, Case{12, true}, Case{16, true}, Case{24, true}}) {
    SCOPED_TRACE(std::to_string(frames) + " frames" + (locked ? ", writing lock held" : ""));
    Stack s(frames);
    ASSERT_TRUE(s.engine);
    if (locked) ASSERT_OK(s.db().begin_write());
    std::mt19937_64 rng(frames);
    constexpr std::int64_t kKeys = 600;
    for (int round = 0; round < 6; ++round) {
      Model next = s.committed;
      auto t = s.engine->begin(true);
      ASSERT_OK(t);
      testing::TransactionLog log(*t);
      // The first round fills the tree; later ones touch every fifth key or so.
      for (std::int64_t key = 0; key < kKeys; ++key)
        if (round == 0 || rng() % 5 == 0) ASSERT_OK(s.put(log, next, key, round));
      // Reads inside the transaction see its own rows, wherever their pages went.
      for (int probe = 0; probe < 40; ++probe) {
        const std::int64_t key = static_cast<std::int64_t>(rng() % kKeys);
        EXPECT_EQ(s.read(key), next.at(key)) << "key " << key;
      }
      if (round == 3) ASSERT_OK(s.engine->checkpoint());  // inside the transaction
      ASSERT_OK(t->commit());
      s.committed = std::move(next);
      if (round == 1) ASSERT_OK(s.engine->checkpoint());
    }
    EXPECT_GT(s.tree->height(s.pool()).value_or(0), 0u);
    EXPECT_GT(s.pool().stats().evicted, 0u);
    EXPECT_EQ(rows_of(*s.tree, s.pool()), s.committed);
    ASSERT_OK(s.tree->check(s.pool()));
    EXPECT_EQ(recovered(s, frames), s.committed);
  }
}

// One transaction dirties ten times the pages the pool holds: the pages it
// cannot keep go to the spill file, reads find them there, and the commit and
// a later checkpoint bring them to the data file.
TEST(SmallPool, TransactionDirtiesTenTimesThePool) {
  constexpr std::uint64_t kFrames = 16;
  Stack s(kFrames);
  ASSERT_TRUE(s.engine);
  Model next;
  auto t = s.engine->begin(true);
  ASSERT_OK(t);
  testing::TransactionLog log(*t);
  std::int64_t key = 0;
  while (s.pool().dirty_pages() < 10 * kFrames) {
    ASSERT_OK(s.put(log, next, key, 0));
    ++key;
    ASSERT_LT(key, 100000);
  }
  EXPECT_GT(s.pool().spilled_pages(), 8 * kFrames);
  for (std::int64_t k : {std::int64_t{0}, key / 3, key / 2, key - 1}) EXPECT_EQ(s.read(k), next.at(k)) << "key " << k;
  EXPECT_EQ(rows_of(*s.tree, s.pool()), next);
  ASSERT_OK(t->commit());
  s.committed = next;
  EXPECT_EQ(s.read(key / 4), next.at(key / 4));
  ASSERT_OK(s.engine->checkpoint());
  EXPECT_EQ(s.pool().spilled_pages(), 0u) << "the checkpoint folds the committed spill";
  EXPECT_EQ(recovered(s, kFrames), s.committed);
}

// Checkpoints inside an open transaction: one whose pages went to the spill
// file (the checkpoint folds only committed pages), and one that has just
// installed a page (a split's new leaf), which counts from the record that
// installed it. The redo point stays in the log; the transaction then
// commits, and everything comes back from the file and the log.
TEST(SmallPool, CheckpointInsideATransaction) {
  struct Case {
    std::uint64_t frames;
    std::int64_t committed_keys;
    std::int64_t added_keys;  // 0: until the transaction installs its first new page
  };
  for (const Case c : {Case{16, 300, 400}, Case{256, 10, 0}}) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames");
    Stack s(c.frames);
    ASSERT_TRUE(s.engine);
    ASSERT_OK(s.commit_and_checkpoint(0, c.committed_keys));
    Model next = s.committed;
    auto t = s.engine->begin(true);
    ASSERT_OK(t);
    testing::TransactionLog log(*t);
    const std::uint64_t pages = s.pool().page_count();
    for (std::int64_t key = 1000; c.added_keys != 0 ? key < 1000 + c.added_keys : s.pool().page_count() == pages;
         ++key) {
      ASSERT_OK(s.put(log, next, key, 1));
    }
    if (c.frames < 100) {
      EXPECT_GT(s.pool().spilled_pages(), 0u);
    }
    EXPECT_NE(s.pool().oldest_dirty_lsn(), 0u);
    ASSERT_OK(s.engine->checkpoint());
    EXPECT_NE(s.db().meta().redo_lsn, 0u);
    EXPECT_LE(s.db().meta().redo_lsn, s.pool().uncommitted_lsn());
    ASSERT_OK(t->commit());
    s.committed = next;
    EXPECT_EQ(rows_of(*s.tree, s.pool()), s.committed);
    EXPECT_EQ(recovered(s, c.frames), s.committed);
  }
}

}  // namespace
}  // namespace qv::txn
