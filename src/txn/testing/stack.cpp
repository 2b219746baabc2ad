/*
 * Builds a store holding a single tree in two ways: create makes a new file with an empty leaf as
 * root, and open recovers an existing file and attaches its tree again. Both take the tree's id,
 * layout and key column count from the caller's TreeSpec. open also needs the root page number,
 * which the caller must have kept, and a spec that matches the one the file was created with.
 */
#include "txn/testing/stack.h"

#include <string>

#include "pool/page.h"
#include "txn/open_sequence.h"
#include "txn/redo.h"
#include "txn/tree_redo.h"

namespace qv::txn::testing {
namespace {

// Every page the tree uses, its values' extents included.
Result<std::vector<std::uint64_t>> tree_pages(pool::Database& db, const TreeSpec& spec, std::uint64_t root) {
  // Works on the database that open_after_recovery passes in, before the engine is assembled. The
  // tree attached here is local and serves just this listing.
  QV_TRY(tree::PagedTree tree, tree::PagedTree::attach_scanned(db.pool(), spec.id, root, spec.layout, spec.key_columns));
  QV_TRY(std::vector<tree::OccupiedPage> pages, tree.pages_occupied(db.pool()));
  std::vector<std::uint64_t> out;
  out.reserve(pages.size());
  for (const tree::OccupiedPage& p : pages) out.push_back(p.page);
  return out;
}

}  // namespace

// Column 0 is the key when key_columns is 1; column 1, the integer, is the one CounterWorkload
// updates in place.
std::vector<tree::ColumnSpec> key_number_value_layout() {
  tree::ColumnSpec blob;
  blob.type = tree::PhysicalType::Blob;
  tree::ColumnSpec integer;
  integer.type = tree::PhysicalType::Int64;
  return {blob, integer, blob};
}

Result<Stack> Stack::create(VfsRef vfs, const DbPath& path, const StoreOptions& options, TreeSpec spec) {
  QV_TRY(std::unique_ptr<VersionedStore> engine, VersionedStore::create(std::move(vfs), path, options));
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
    // Logging comes first because it yields the lsn. The image is then stamped with that lsn
    // before it is installed, so the page in the pool names the record that describes it.
    QV_TRY(std::uint64_t lsn, t.log(wal::Record{wal::PageImage{root, image}}));
    QV_TRY_VOID(pool::page::set_lsn(image, lsn));
    QV_TRY_VOID(db.install(root, image));
    QV_TRY_VOID(t.commit());
  }
  QV_TRY_VOID(engine->checkpoint());
  tree::PagedTree tree = tree::PagedTree::attach(db.pool(), spec.id, root, spec.layout, spec.key_columns, 1, 0);
  return Stack(std::move(engine), std::move(tree), RecoveryCounts{});
}

Result<Stack> Stack::open(VfsRef vfs, const DbPath& path, const StoreOptions& options, TreeSpec spec,
                          std::uint64_t root) {
  // The replay factory below captures rows by reference, so rows must live until
  // open_after_recovery returns.
  TreeRows rows = TreeRows().with_tree(spec.id, spec.layout, spec.key_columns);
  QV_TRY(OpenedAfterRecovery opened,
         open_after_recovery(
             vfs, path, options.frames,
             [&](pool::Database& db) { return std::make_unique<TreeRedo>(db, rows); },
             [&](pool::Database& db) { return tree_pages(db, spec, root); }));
  // A reference into opened, which assemble still reads further down; only opened.db is moved away
  // there.
  const wal::RecoveryOutcome& outcome = opened.outcome;
  RecoveryCounts counts;
  counts.end_lsn = outcome.end_lsn;
  counts.end_sequence = outcome.end_sequence;
  counts.records_scanned = outcome.records_scanned;
  counts.records_applied = outcome.records_applied;
  counts.transactions_committed = outcome.transactions_committed;
  counts.transactions_discarded = outcome.transactions_discarded;
  counts.pages_claimed = opened.pages.claimed;
  counts.pages_freed = opened.pages.freed;
  QV_TRY(std::unique_ptr<VersionedStore> engine,
         named_step("assembling the engine",
              VersionedStore::assemble(vfs, path, options, std::move(opened.db), outcome, opened.resume_lsn,
                               opened.resume_sequence)));
  // Attached afresh through the engine's own pool, since the tree that tree_pages used is gone by
  // now.
  QV_TRY(tree::PagedTree tree, named_step("attaching the tree after recovery",
                                    tree::PagedTree::attach_scanned(engine->database().pool(), spec.id, root,
                                                                    spec.layout, spec.key_columns)));
  return Stack(std::move(engine), std::move(tree), counts);
}

}  // namespace qv::txn::testing
