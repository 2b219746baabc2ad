// Crash tests of trees through the real log: a workload of puts, deletes and
// in-place updates big enough to split, merge and compact leaves, with whole
// and savepoint rollbacks among its transactions, runs on the transaction
// engine over a file system that fails (or tears) the k-th write and then
// loses power. Recovery as the whole stack opens the file must leave a tree
// that passes the structure check and holds exactly the rows of the last
// commit reported (or of the one after it, whose commit record may have
// reached the log before the failure).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "tree/tree.h"
#include "txn/versioned_store.h"
#include "txn/testing/stack.h"
#include "txn/testing/transaction_log.h"
#include "txn/testing/tree_redo.h"
#include "txn/testing/tree_undo.h"
#include "vfs/testing/fault_vfs.h"
#include "wal/segment.h"

namespace qv::txn {
namespace {

using tree::ColumnSpec;
using tree::Datum;
using Model = testing::KeyedRows;

const DbPath kPath = DbPath::from("crash.tvb");
constexpr std::uint64_t kTree = 9;
constexpr std::uint64_t kFrames = 4096;

std::vector<ColumnSpec> layout() { return testing::key_number_text_layout(); }

testing::TreeSpec spec() {
  testing::TreeSpec s;
  s.id = kTree;
  s.layout = layout();
  return s;
}

StoreOptions options() {
  StoreOptions o;
  o.page_size = 8192;
  o.frames = kFrames;
  o.synchronous = wal::Synchronous::Full;
  return o;
}

// Passes records on and counts them by kind.
class KindCounter final : public tree::TreeLog {
 public:
  KindCounter(tree::TreeLog& inner, std::map<std::uint8_t, int>& kinds) : inner_(&inner), kinds_(&kinds) {}
  Result<std::uint64_t> log(const wal::Record& record) override {
    ++(*kinds_)[record.kind()];
    return inner_->log(record);
  }
  bool is_logging() const override { return inner_->is_logging(); }
  void expect_undo(std::size_t n) override { inner_->expect_undo(n); }
  Result<void> undo(std::uint64_t tree, std::span<const Datum> key, std::optional<tree::OwnedRow> old) override {
    return inner_->undo(tree, key, std::move(old));
  }
  Result<void> undo_from_page(std::uint64_t tree, std::span<const Datum> key, tree::SharedImage image,
                              std::uint32_t kind, std::uint32_t index) override {
    return inner_->undo_from_page(tree, key, std::move(image), kind, index);
  }

 private:
  tree::TreeLog* inner_;
  std::map<std::uint8_t, int>* kinds_;
};

struct Workload {
  std::map<std::uint8_t, int> kinds;  // records logged by the tree, by kind
  std::vector<Model> states{Model{}};  // states[n]: after n commits of the workload
  std::size_t reported = 0;
  std::uint64_t root = 0;
  bool ready = false;     // the tree and its first checkpoint exist
  bool finished = false;  // no failure happened
};

// Sets up the tree (before `arm`), then runs the workload until the first failure.
template <class Arm>
Workload workload(const std::shared_ptr<qv::testing::FaultVfs>& vfs, Arm arm) {
  Workload run;
  auto made = testing::Stack::create(vfs, kPath, options(), spec());
  if (!made) return run;
  VersionedStore& engine = made->engine();
  pool::Database& db = made->db();
  run.root = made->root();
  run.ready = true;
  arm();

  tree::PagedTree& tree = made->tree();
  std::mt19937_64 rng(7);
  std::int64_t sweep = 0;
  for (int txn = 1; txn <= 40; ++txn) {
    Model next = run.states.back();
    auto t = engine.begin(true);
    if (!t) return run;
    testing::TransactionLog inner(*t, testing::TransactionLog::Undo::Keep);
    KindCounter log(inner, run.kinds);
    testing::TransactionLog restoring(*t);
    testing::TreeUndo undo(db, restoring);
    undo.add(tree);
    // Some transactions roll back whole, some roll back to a savepoint halfway
    // and commit: their splits and merges stay, their rows go.
    const bool rolls_back = txn % 5 == 2;
    const bool rolls_back_half = txn % 5 == 4;
    Model at_savepoint;
    for (int op = 0; op < 24; ++op) {
      if (rolls_back_half && op == 12) {
        t->savepoint("half");
        at_savepoint = next;
      }
      // Early transactions mostly insert (splits), later ones mostly delete
      // (merges); updates and replacements in between fill delta areas (compactions).
      const std::uint64_t dice = rng() % 100;
      const bool deleting = txn > 24 ? dice < 85 : dice < 10;
      // Late deletes sweep the keys in order, emptying leaf after leaf.
      const std::int64_t key = txn > 24 && deleting ? sweep++ % 500 : static_cast<std::int64_t>(rng() % 500);
      const std::vector<Datum> k{Datum::integer(key)};
      if (deleting) {
        if (!tree.delete_key(db, log, k)) return run;
        next.erase(key);
      } else if (dice < 80 || !next.contains(key)) {
        const std::int64_t n = static_cast<std::int64_t>(rng() % 1000);
        const std::string text(100 + rng() % 200, static_cast<char>('a' + txn % 26));
        const std::vector<Datum> row{Datum::integer(key), Datum::integer(n), Datum::text(text)};
        if (!tree.put(db, log, row)) return run;
        next[key] = {n, text};
      } else {
        const std::int64_t n = next[key].first ^ 1;
        auto done = tree.update_in_place(db, log, k, 1, Datum::integer(n));
        if (!done) return run;
        if (*done) next[key].first = n;
      }
    }
    if (rolls_back_half) {
      if (!t->rollback_to("half", undo)) return run;
      next = at_savepoint;
    }
    if (rolls_back) {
      if (!t->rollback(undo)) return run;
    } else {
      run.states.push_back(next);  // the commit record may reach the log even if the wait fails
      if (!t->commit()) return run;
      ++run.reported;
    }
    if (txn % 9 == 0 && !engine.checkpoint()) return run;
  }
  run.finished = true;
  return run;
}

Model rows_of(tree::PagedTree& tree, pool::Pool& pool) {
  Model out;
  auto rows = tree.rows(pool);
  EXPECT_TRUE(rows) << rows.error().detail();
  if (!rows) return out;
  for (const tree::OwnedRow& row : *rows) {
    const ByteSpan text = row[2].view().bytes();
    out[row[0].view().as_integer()] = {row[1].view().as_integer(),
                                       std::string(reinterpret_cast<const char*>(text.data()), text.size())};
  }
  return out;
}

// Recovers the file as the whole stack opens it and answers the tree's rows;
// fails the test when the recovered tree is damaged.
std::optional<Model> recover(const std::shared_ptr<qv::testing::FaultVfs>& vfs, std::uint64_t root) {
  auto stack = testing::Stack::open(vfs, kPath, options(), spec(), root);
  EXPECT_TRUE(stack) << stack.error().detail();
  if (!stack) return std::nullopt;
  auto checked = stack->tree().check(stack->db().pool());
  EXPECT_TRUE(checked) << checked.error().detail();
  if (!checked) return std::nullopt;
  return rows_of(stack->tree(), stack->db().pool());
}

struct Counts {
  std::uint64_t writes = 0;
  std::size_t commits = 0;
};

Counts fault_free() {
  auto vfs = qv::testing::FaultVfs::create();
  std::uint64_t armed_at = 0;
  const Workload run = workload(vfs, [&] { armed_at = vfs->writes(); });
  EXPECT_TRUE(run.finished);
  return {vfs->writes() - armed_at, run.reported};
}

// With `keep_some` the power cut keeps a random part of what was not synced,
// so a torn write of a data page can survive into the file.
void crash_everywhere(bool tear, bool keep_some = false) {
  const Counts total = fault_free();
  ASSERT_GT(total.writes, 20u);
  const std::uint64_t stride = std::max<std::uint64_t>(1, total.writes / 120);
  std::size_t recovered_past_zero = 0;
  for (std::uint64_t k = 1; k <= total.writes; k += stride) {
    SCOPED_TRACE("write " + std::to_string(k) + (tear ? " torn" : " failed"));
    auto vfs = qv::testing::FaultVfs::create();
    const Workload run = workload(vfs, [&] {
      vfs->set_sticky(true);
      if (tear) vfs->tear_write_after(k);
      else vfs->fail_write_after(k);
    });
    ASSERT_TRUE(run.ready);
    if (keep_some) vfs->power_cut_keeping_some(k);
    else vfs->power_cut();
    vfs->clear_faults();
    const auto got = recover(vfs, run.root);
    ASSERT_TRUE(got);
    const bool at_reported = *got == run.states[run.reported];
    const bool one_after = run.reported + 1 < run.states.size() && *got == run.states[run.reported + 1];
    EXPECT_TRUE(at_reported || one_after) << "recovered " << got->size() << " rows after " << run.reported
                                          << " reported commits";
    if (run.reported > 0) ++recovered_past_zero;
  }
  EXPECT_GT(recovered_past_zero, 0u);
}

TEST(TreeCrash, RecoveryAfterAFailedWriteAnywhere) { crash_everywhere(false); }

std::vector<Datum> row_of(std::int64_t key, const std::string& text) {
  return {Datum::integer(key), Datum::integer(key * 3), Datum::text(text)};
}

// A new file holding the tree, on a file system that can lose power.
struct Fresh {
  std::shared_ptr<qv::testing::FaultVfs> vfs = qv::testing::FaultVfs::create();
  std::optional<testing::Stack> stack;
  std::uint64_t root = 0;

  Fresh() {
    auto made = testing::Stack::create(vfs, kPath, options(), spec());
    if (!made) {
      ADD_FAILURE() << made.error().detail();
      return;
    }
    stack.emplace(std::move(*made));
    root = stack->root();
  }
  VersionedStore& engine() { return stack->engine(); }
  pool::Database& db() { return stack->db(); }
  tree::PagedTree& tree() { return stack->tree(); }
  // Commits the rows of keys first to end - 1 in one transaction.
  Result<void> commit_rows(std::int64_t first, std::int64_t end, const std::string& text) {
    QV_TRY(Transaction t, engine().begin(true));
    testing::TransactionLog log(t);
    for (std::int64_t k = first; k < end; ++k) QV_TRY_VOID(tree().put(db(), log, row_of(k, text)));
    QV_TRY_VOID(t.commit());
    return {};
  }
  // Drops the stack as a crash would and cuts the power.
  void crash() {
    stack.reset();
    vfs->power_cut();
  }
};

// Rolls the whole transaction back through the tree.
Result<void> roll_back(Transaction& t, pool::Database& db, tree::PagedTree& tree) {
  testing::TransactionLog restoring(t);
  testing::TreeUndo undo(db, restoring);
  undo.add(tree);
  return t.rollback(undo);
}

// A transaction that split leaves is rolled back, a later one commits a row
// into a leaf that split made, and power is cut before any checkpoint:
// recovery redoes the rolled-back transaction with its restores, so the
// commit's record meets its leaf as it was written against.
TEST(TreeCrash, RecoveryAfterARollbackThenACommit) {
  Fresh f;
  ASSERT_TRUE(f.stack);
  VersionedStore& engine = f.engine();
  pool::Database& db = f.db();
  tree::PagedTree& tree = f.tree();
  const std::string text(250, 'r');
  std::map<std::uint8_t, int> kinds;
  {
    auto t = engine.begin(true);
    ASSERT_TRUE(t);
    testing::TransactionLog undoing(*t, testing::TransactionLog::Undo::Keep);
    KindCounter log(undoing, kinds);
    for (std::int64_t k = 0; k < 40; ++k) ASSERT_TRUE(tree.put(db, log, row_of(k, text)));
    auto rolled = roll_back(*t, db, tree);
    ASSERT_TRUE(rolled) << rolled.error().detail();
  }
  EXPECT_GT(kinds[wal::Record{wal::SplitLeaf{}}.kind()] + kinds[wal::Record{wal::SplitImages{}}.kind()], 0);
  const auto rolled_back = testing::checked_rows(db.pool(), kTree, f.root);
  ASSERT_TRUE(rolled_back) << rolled_back.error().detail();
  EXPECT_EQ(*rolled_back, Model{});
  {
    auto t = engine.begin(true);
    ASSERT_TRUE(t);
    testing::TransactionLog log(*t);
    ASSERT_TRUE(tree.put(db, log, row_of(33, text)));
    ASSERT_TRUE(t->commit());
  }
  f.crash();
  const auto got = recover(f.vfs, f.root);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Model{{33, {99, text}}}));
}

// Cuts the newest log segment at `lsn`, as a power cut that kept the records
// before it and lost the rest would leave it.
void cut_log_at(qv::testing::FaultVfs& vfs, const DbPath& segment, std::uint64_t lsn) {
  auto file = vfs.open(segment, OpenOptions{.kind = FileKind::Wal});
  ASSERT_TRUE(file);
  ByteVec header_bytes(wal::segment::kHeaderSize);
  ASSERT_TRUE((*file)->read_exact_at(0, header_bytes));
  auto header = wal::SegmentHeader::decode(header_bytes);
  ASSERT_TRUE(header);
  ASSERT_GT(lsn, header->first_lsn);
  ASSERT_TRUE((*file)->truncate(wal::segment::kHeaderSize + (lsn - header->first_lsn)));
  ASSERT_TRUE((*file)->sync(0));
}

Model rows_from(std::int64_t first, std::int64_t end, const std::string& text) {
  Model out;
  for (std::int64_t k = first; k < end; ++k) out[k] = {k * 3, text};
  return out;
}

// A transaction that split the root leaf (its first change of the root past
// the redo point, so the split is the root's base) rolls back; power fails
// while the rollback is being made durable, and the log keeps the image the
// rollback logged of the root, but not its Abort. Recovery skips the
// transaction, its splits included, so that image must go with it: redone
// alone it would route the tree to leaves only the skipped splits wrote.
TEST(TreeCrash, RecoveryAfterARollbackWhoseAbortWasLost) {
  Fresh f;
  ASSERT_TRUE(f.stack);
  const std::string text(250, 'r');
  constexpr std::int64_t kCommitted = 29;  // the root leaf is full: the next put splits it
  ASSERT_TRUE(f.commit_rows(0, kCommitted, text));
  ASSERT_TRUE(f.engine().checkpoint());
  std::uint64_t abort_lsn = 0;
  {
    auto t = f.engine().begin(true);
    ASSERT_TRUE(t);
    testing::TransactionLog undoing(*t, testing::TransactionLog::Undo::Keep);
    for (std::int64_t k = kCommitted; k < 80; ++k) ASSERT_TRUE(f.tree().put(f.db(), undoing, row_of(k, text)));
    ASSERT_TRUE(roll_back(*t, f.db(), f.tree()));
    wal::Record abort{wal::Abort{}};
    abort.txn = t->id();
    ByteVec encoded;
    const auto length = abort.encode(encoded);
    ASSERT_TRUE(length);
    abort_lsn = f.engine().wal().next_lsn() - *length;
  }
  const DbPath segment = f.engine().wal().segment_path(f.engine().wal().sequence());
  f.crash();
  cut_log_at(*f.vfs, segment, abort_lsn);
  const auto got = recover(f.vfs, f.root);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == rows_from(0, kCommitted, text)) << got->size() << " rows";
}

// A transaction changes the root, a checkpoint runs inside it, and it changes
// the root again; then it stays open, rolls back or commits, and power is
// cut. The root was written back between the last commit and the
// transaction, so the checkpoint's redo point passes its last image and the
// second change images it again, holding the first change: recovery must
// leave none of the transaction's rows unless it committed.
TEST(TreeCrash, RecoveryAfterACheckpointInsideATransaction) {
  enum class End { LeftOpen, RolledBack, Committed };
  for (End end : {End::LeftOpen, End::RolledBack, End::Committed}) {
    SCOPED_TRACE(end == End::LeftOpen ? "left open" : end == End::RolledBack ? "rolled back" : "committed");
    Fresh f;
    ASSERT_TRUE(f.stack);
    const std::string text(100, 'c');
    ASSERT_TRUE(f.engine().checkpoint());
    ASSERT_TRUE(f.commit_rows(0, 3, text));
    ASSERT_TRUE(f.db().pool().discard_all());  // as an eviction would, writes the root back
    std::optional<Transaction> t;
    {
      auto begun = f.engine().begin(true);
      ASSERT_TRUE(begun);
      t.emplace(std::move(*begun));
    }
    testing::TransactionLog undoing(*t, testing::TransactionLog::Undo::Keep);
    ASSERT_TRUE(f.tree().put(f.db(), undoing, row_of(10, text)));
    ASSERT_TRUE(f.engine().checkpoint());
    ASSERT_TRUE(f.tree().put(f.db(), undoing, row_of(11, text)));
    if (end == End::RolledBack) {
      ASSERT_TRUE(roll_back(*t, f.db(), f.tree()));
    } else if (end == End::Committed) {
      ASSERT_TRUE(t->commit());
    } else {
      ASSERT_TRUE(f.engine().checkpoint());  // which makes its records durable
    }
    t.reset();
    f.crash();
    const auto got = recover(f.vfs, f.root);
    ASSERT_TRUE(got);
    Model want = rows_from(0, 3, text);
    if (end == End::Committed) want.merge(rows_from(10, 12, text));
    EXPECT_TRUE(*got == want) << got->size() << " rows";
  }
}

TEST(TreeCrash, RecoveryAfterATornWriteAnywhere) { crash_everywhere(true); }
TEST(TreeCrash, RecoveryAfterATornWriteThatSurvivesThePowerCut) { crash_everywhere(true, true); }

// Rows of short values put in scattered key order split leaves in the middle
// of the tree, by halves of their slots, logged as page images. Transactions
// of such puts run until the k-th write fails (or tears) and power is cut:
// recovery brings back the last commit reported or the one after it.
struct ScatteredRun {
  std::vector<Model> states{Model{}};
  std::size_t reported = 0;
  std::uint64_t root = 0;
  int split_images = 0;
  std::uint64_t splits = 0;
  bool ready = false;
  bool finished = false;
};

template <class Arm>
ScatteredRun scattered_puts(const std::shared_ptr<qv::testing::FaultVfs>& vfs, Arm arm) {
  ScatteredRun run;
  auto made = testing::Stack::create(vfs, kPath, options(), spec());
  if (!made) return run;
  run.root = made->root();
  run.ready = true;
  arm();
  std::map<std::uint8_t, int> kinds;
  const std::uint8_t images = wal::Record{wal::SplitImages{}}.kind();
  constexpr std::int64_t kKeys = 24000;
  std::int64_t i = 0;
  for (int txn = 0; txn < 6; ++txn) {
    Model next = run.states.back();
    auto t = made->engine().begin(true);
    if (!t) return run;
    testing::TransactionLog inner(*t, testing::TransactionLog::Undo::Keep);
    KindCounter log(inner, kinds);
    for (int op = 0; op < 4000; ++op, ++i) {
      const std::int64_t key = (i * 7919) % kKeys;
      const std::string text(i % 3, 'q');
      if (!made->tree().put(made->db(), log, row_of(key, text))) return run;
      next[key] = {key * 3, text};
    }
    run.split_images = kinds[images];
    run.splits = made->tree().counters().splits;
    run.states.push_back(next);
    if (!t->commit()) return run;
    ++run.reported;
  }
  run.finished = true;
  return run;
}

TEST(TreeCrash, LeavesSplitByHalvesOfTheirSlotsComeBackAfterAPowerCut) {
  auto clean = qv::testing::FaultVfs::create();
  std::uint64_t armed_at = 0;
  const ScatteredRun whole = scattered_puts(clean, [&] { armed_at = clean->writes(); });
  ASSERT_TRUE(whole.finished);
  // Most splits are of leaves in the middle, which move their slots.
  EXPECT_GT(static_cast<std::uint64_t>(whole.split_images) * 2, whole.splits)
      << whole.split_images << " of " << whole.splits << " splits logged as images";
  clean->power_cut();
  const auto all = recover(clean, whole.root);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, whole.states.back());

  const std::uint64_t writes = clean->writes() - armed_at;
  const std::uint64_t stride = std::max<std::uint64_t>(1, writes / 24);
  for (std::uint64_t k = 1; k <= writes; k += stride) {
    for (const bool tear : {false, true}) {
      SCOPED_TRACE("write " + std::to_string(k) + (tear ? " torn" : " failed"));
      auto vfs = qv::testing::FaultVfs::create();
      const ScatteredRun run = scattered_puts(vfs, [&] {
        vfs->set_sticky(true);
        if (tear) vfs->tear_write_after(k);
        else vfs->fail_write_after(k);
      });
      ASSERT_TRUE(run.ready);
      vfs->power_cut();
      vfs->clear_faults();
      const auto got = recover(vfs, run.root);
      ASSERT_TRUE(got);
      const bool at_reported = *got == run.states[run.reported];
      const bool one_after = run.reported + 1 < run.states.size() && *got == run.states[run.reported + 1];
      EXPECT_TRUE(at_reported || one_after) << "recovered " << got->size() << " rows after " << run.reported
                                            << " reported commits";
    }
  }
}

// The workload itself exercises splits, merges and compactions through the log.
TEST(TreeCrash, WorkloadSplitsMergesAndCompacts) {
  auto vfs = qv::testing::FaultVfs::create();
  const Workload run = workload(vfs, [] {});
  ASSERT_TRUE(run.finished);
  wal::SplitImages merge;
  merge.flag = true;
  for (const wal::Record& r : {wal::Record{wal::SplitLeaf{}}, wal::Record{wal::CompactLeaf{}}, wal::Record{merge},
                               wal::Record{wal::InsertRow{}}, wal::Record{wal::DeleteRow{}},
                               wal::Record{wal::UpdateInPlace{}}}) {
    EXPECT_GT(run.kinds.count(r.kind()), 0u) << "kind " << int(r.kind());
  }
  vfs->power_cut();  // every commit was reported under Full: all of it must come back
  const auto got = recover(vfs, run.root);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, run.states.back());
}

}  // namespace
}  // namespace qv::txn
