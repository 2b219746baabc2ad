#include "txn/testing/stack.h"

#include <string>

#include "pool/page.h"
#include "txn/redo.h"
#include "txn/testing/tree_redo.h"

namespace qv::txn::testing {
namespace {

// The error with the step that failed named in front of its detail.
DbError at_step(const char* step, const DbError& error) {
  std::string detail = std::string(step) + ": ";
  detail += error.detail().empty() ? error.message() : error.detail();
  return DbError::detailed(error.extended_code, std::move(detail));
}

template <class T>
Result<T> step(const char* name, Result<T> result) {
  if (!result) return fail(at_step(name, result.error()));
  return result;
}

// Claims every page the tree uses that the free map read back from the file
// still counts as free: pages taken after the last checkpoint.
Result<std::uint64_t> claim_tree_pages(pool::Database& db, const TreeSpec& spec, std::uint64_t root) {
  QV_TRY(tree::PagedTree tree, tree::PagedTree::attach_scanned(db.pool(), spec.id, root, spec.layout, spec.key_columns));
  QV_TRY(std::vector<tree::OccupiedPage> pages, tree.pages_occupied(db.pool()));
  std::uint64_t claimed = 0;
  for (const tree::OccupiedPage& p : pages) {
    if (db.page_is_allocated(p.page)) continue;
    QV_TRY_VOID(db.claim(p.page));
    ++claimed;
  }
  return claimed;
}

}  // namespace

std::vector<tree::ColumnSpec> key_number_value_layout() {
  tree::ColumnSpec blob;
  blob.type = tree::PhysicalType::Blob;
  tree::ColumnSpec integer;
  integer.type = tree::PhysicalType::Int64;
  return {blob, integer, blob};
}

Result<Stack> Stack::create(VfsRef vfs, const DbPath& path, const EngineOptions& options, TreeSpec spec) {
  QV_TRY(std::unique_ptr<Engine> engine, Engine::create(std::move(vfs), path, options));
  pool::Database& db = engine->database();
  QV_TRY_VOID(db.begin_write());
  std::uint64_t root = 0;
  {
    QV_TRY(Transaction t, engine->begin(true));
    QV_TRY(root, db.allocate(1));
    QV_TRY(tree::LeafBuilder builder,
           tree::LeafBuilder::make(static_cast<std::uint32_t>(db.page_size()), spec.id, spec.layout,
                                   spec.key_columns));
    QV_TRY(ByteVec image, builder.encode_empty());
    QV_TRY(std::uint64_t lsn, t.log(wal::Record{wal::PageImage{root, image}}));
    QV_TRY_VOID(pool::page::set_lsn(image, lsn));
    QV_TRY_VOID(db.install(root, image));
    QV_TRY_VOID(t.commit());
  }
  QV_TRY_VOID(engine->checkpoint());
  tree::PagedTree tree = tree::PagedTree::attach(db.pool(), spec.id, root, spec.layout, spec.key_columns, 1, 0);
  return Stack(std::move(engine), std::move(tree), RecoveryCounts{});
}

Result<Stack> Stack::open(VfsRef vfs, const DbPath& path, const EngineOptions& options, TreeSpec spec,
                          std::uint64_t root) {
  QV_TRY(std::unique_ptr<pool::Database> db,
         step("opening the file before recovery", pool::Database::open_before_recovery(vfs, path, options.frames, false)));
  const wal::RecoveryStart start = recovery_start(db->meta());
  TreeRows rows = TreeRows().with_tree(spec.id, spec.layout, spec.key_columns);
  TreeRedo target(*db, rows);
  QV_TRY(wal::RecoveryOutcome outcome,
         step("replaying the log", wal::recover::recover_keeping(*vfs, path, start, target, true)));
  QV_TRY_VOID(step("reading the free map after recovery", db->load_free_map()));
  QV_TRY(std::uint64_t claimed, step("claiming the recovered tree's pages", claim_tree_pages(*db, spec, root)));
  QV_TRY_VOID(step("cutting the log after its last good record", wal::recover::truncate_after(*vfs, path, outcome)));
  QV_TRY_VOID(step("taking the write lock", db->begin_write()));
  QV_TRY_VOID(step("folding the replayed pages into the file", db->checkpoint()));
  QV_TRY(auto resume, step("resuming the log above every stamp", engine::resume_above_every_stamp(*db, outcome)));
  RecoveryCounts counts;
  counts.end_lsn = outcome.end_lsn;
  counts.end_sequence = outcome.end_sequence;
  counts.records_scanned = outcome.records_scanned;
  counts.records_applied = outcome.records_applied;
  counts.transactions_committed = outcome.transactions_committed;
  counts.transactions_discarded = outcome.transactions_discarded;
  counts.pages_claimed = claimed;
  QV_TRY(std::unique_ptr<Engine> engine,
         step("assembling the engine",
              Engine::assemble(vfs, path, options, std::move(db), outcome, resume.first, resume.second)));
  QV_TRY(tree::PagedTree tree, step("attaching the tree after recovery",
                                    tree::PagedTree::attach_scanned(engine->database().pool(), spec.id, root,
                                                                    spec.layout, spec.key_columns)));
  return Stack(std::move(engine), std::move(tree), counts);
}

}  // namespace qv::txn::testing
