// Batches: the running transaction, statement marks, commit and undo.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/foreign_keys.h"
#include "engine/maintenance/state_access.h"
#include "engine/pragma/versions.h"
#include "engine/processes/file_locks.h"
#include "engine/multi_journal.h"
#include "engine/state.h"
#include "engine/vtab/modules.h"
#include "engine/wal_log.h"
#include "tree/paged/extents.h"
#include "tree/paged/occupancy.h"
#include "wal/checkpoint_images.h"

namespace qv::engine {
namespace {

// Recovery learns the shapes of the trees it replays from the catalog tree,
// possibly before it meets the first record of a catalog page after the redo
// point; a catalog page torn in the file is then put back whole first by
// these images, logged right after each fold.
Result<void> log_catalog_images(DatabaseState& db) {
  pool::Pool& pool = db.database().pool();
  QV_TRY(std::vector<tree::OccupiedPage> pages, db.catalog_trees().catalog_tree()->pages_occupied(pool));
  QV_TRY(txn::Transaction txn, db.storage().begin(true));
  QV_TRY(txn::LogSession session, txn.log_session());
  for (const tree::OccupiedPage& p : pages) {
    QV_TRY(std::uint32_t frame, pool.resolve(p.page));
    ByteVec image;
    QV_TRY_VOID(wal::copy_after_image(pool, frame, image));
    QV_TRY(std::uint64_t lsn, txn::log(session, wal::Record{wal::PageImage{p.page, std::move(image)}}));
    (void)lsn;
  }
  QV_TRY(std::uint64_t stamp, txn.commit());
  (void)stamp;
  return {};
}

// The pages and out-of-line values of the trees the batch dropped go back in
// the committing transaction, each after its record, so that nothing before
// the commit (an undo included) finds them gone.
Result<void> release_dropped_trees(DatabaseState& db, txn::Transaction& txn) {
  WalLog log(txn, false);
  pool::Database& file = db.database();
  for (auto& [id, open] : db.catalog_trees().dropped()) {
    QV_TRY(tree::paged::occupancy::Released released,
           tree::paged::occupancy::released(file.pool(), open.tree->root()));
    for (const pool::ExtentRef& ref : released.values) QV_TRY_VOID(tree::paged::free_extent(file, log, ref));
    for (std::uint64_t page : released.tree_pages) {
      QV_TRY(std::uint64_t lsn, log.log_body(wal::PageFreed{page}));
      (void)lsn;
      QV_TRY_VOID(file.release(page, 1));
    }
  }
  return {};
}

// ---- the batch's work in the attached databases. A mark set while an
// attached database had no transaction yet predates all of its work: undoing
// back to it undoes that transaction whole.

bool has_undo_name(const txn::Transaction& txn, const std::string& undo_name) {
  const std::vector<std::string> names = txn.savepoints();
  return std::ranges::find(names, undo_name) != names.end();
}

// Whether any database is attached (by ATTACH or as a temporary one): the
// common statement has none, and its marks then skip listing them.
bool joins_others(DatabaseState& db) { return !db.attached().named().empty() || !db.attached().temps().empty(); }

void mark_attached(DatabaseState& db, const std::string& undo_name) {
  if (!joins_others(db)) return;
  for (AttachedDatabases::Database& a : db.attached().joined())
    if (a.db->batch().txn) a.db->batch().txn->savepoint(undo_name);
}

// The undos answer whether an attached catalog went back too.
Result<bool> undo_attached_to(DatabaseState& db, const std::string& undo_name) {
  Result<void> first = {};
  bool catalog = false;
  for (AttachedDatabases::Database& a : db.attached().joined()) {
    BatchState& batch = a.db->batch();
    if (!batch.txn) continue;
    catalog = catalog || batch.catalog_written;
    Result<void> undone =
        has_undo_name(*batch.txn, undo_name) ? a.db->undo_to_mark(undo_name) : a.db->rollback_batch();
    if (!undone && first) first = std::move(undone);
  }
  if (!first) return fail(std::move(first.error()));
  return catalog;
}

Result<bool> rollback_attached(DatabaseState& db) {
  Result<void> first = {};
  bool catalog = false;
  for (AttachedDatabases::Database& a : db.attached().joined()) {
    catalog = catalog || (a.db->batch().txn && a.db->batch().catalog_written);
    Result<void> undone = a.db->rollback_batch();
    if (!undone && first) first = std::move(undone);
  }
  if (!first) return fail(std::move(first.error()));
  return catalog;
}

void drop_attached_mark(DatabaseState& db, const std::string& undo_name) {
  if (!joins_others(db)) return;
  for (AttachedDatabases::Database& a : db.attached().joined()) {
    std::optional<txn::Transaction>& txn = a.db->batch().txn;
    if (txn && has_undo_name(*txn, undo_name)) (void)txn->release(undo_name);
  }
}

// The journal of a commit over two or more files, written with the markers;
// none when fewer take part.
Result<std::optional<multi::SuperJournal>> open_multi_commit(DatabaseState& db) {
  struct Participant {
    std::string path;
    std::uint64_t txn = 0;
  };
  std::vector<Participant> parts;
  auto take_part = [&](DatabaseState& one) {
    const std::optional<txn::Transaction>& txn = one.batch().txn;
    if (one.shares_files() && txn && txn->undo_entries() > 0)
      parts.push_back(Participant{one.path().bytes(), txn->id()});
  };
  take_part(db);
  for (AttachedDatabases::Database& a : db.attached().joined()) take_part(*a.db);
  if (parts.size() < 2) return std::optional<multi::SuperJournal>();
  std::vector<std::string> paths;
  for (const Participant& p : parts) paths.push_back(p.path);
  QV_TRY(multi::SuperJournal journal, multi::SuperJournal::create(parts.front().path, parts.front().txn, paths));
  for (const Participant& p : parts)
    if (auto marked = journal.mark(p.path, p.txn); !marked) {
      std::move(journal).abandon();
      return fail(std::move(marked.error()));
    }
  return std::optional<multi::SuperJournal>(std::move(journal));
}

}  // namespace

Result<void> DatabaseState::refuse_if_closed() const {
  if (!closed_) return {};
  return fail(misuse_error("a commit of this database could not be made durable; close and reopen it"));
}

Result<txn::Transaction*> DatabaseState::writing() {
  // The common case, a statement of a batch already writing, in one test.
  if (batch_.txn && !closed_) [[likely]]
    return &*batch_.txn;
  QV_TRY_VOID(refuse_if_closed());
  if (!batch_.txn) {
    QV_TRY_VOID(processes::lock_for_writing(*this));
    QV_TRY(txn::Transaction t, storage_->begin(true));
    batch_.txn.emplace(std::move(t));
  }
  return &*batch_.txn;
}

Result<void> DatabaseState::begin_batch(bool immediate) {
  if (batch_.explicit_batch) return fail(engine_error("cannot start a transaction within a transaction"));
  if (immediate) {
    QV_TRY(txn::Transaction * txn, writing());
    (void)txn;
  }
  batch_.explicit_batch = true;
  return {};
}

Result<void> DatabaseState::commit_batch() {
  QV_TRY_VOID(commit_transaction());
  QV_TRY_VOID(fold_when_due());
  for (AttachedDatabases::Database& a : attached_.named()) QV_TRY_VOID(a.db->fold_when_due());
  return {};
}

Result<void> DatabaseState::fold_when_due() {
  if (memory_ || batch_.txn || storage_->wal().next_lsn() - folded_at_ <= fold_after_bytes_) return {};
  // A reader of another process holding the file only puts the fold off:
  // the commit is durable in the log.
  if (auto folded = checkpoint(); !folded && folded.error().code() != PrimaryCode::Busy) return folded;
  return {};
}

// The commit of the batch's transaction without the fold that may follow it
// (fold_when_due): while a commit over several files is in doubt, none of
// them may fold it into its file.
Result<void> DatabaseState::commit_transaction() {
  if (!batch_.txn) {
    batch_.explicit_batch = false;
    savepoints_.clear();
    QV_TRY_VOID(commit_attached(false));
    // A batch that wrote nothing ends its deferral all the same.
    return pragma::settle_at_commit(*this);
  }
  // Checks of deferred foreign keys: a violation keeps an explicit batch
  // open (as SQLite's COMMIT does) and undoes an implicit one.
  if (auto settled = foreign_keys::settle_commit(*this); !settled) {
    if (!batch_.explicit_batch) (void)rollback_batch();
    return settled;
  }
  // The modules write what they hold into their shadow tables.
  if (auto written = vtab::before_commit(*this); !written) {
    if (!batch_.explicit_batch) (void)rollback_batch();
    return written;
  }
  txn::Transaction& txn = *batch_.txn;
  if (auto released = release_dropped_trees(*this, txn); !released) {
    // Pages already given back cannot be taken back by an undo: nothing may
    // run until the file is opened again, and its open settles the free map.
    closed_ = true;
    return released;
  }
  // Two or more files written: their commits go under one journal.
  Result<std::optional<multi::SuperJournal>> journal = open_multi_commit(*this);
  if (!journal) {
    DbError error = std::move(journal.error());
    (void)rollback_batch();
    return fail(std::move(error));
  }
  const bool participant = on_disk() && txn.undo_entries() > 0;
  Result<std::uint64_t> committed = txn.commit();
  if (!committed) {
    if (txn.finished()) {
      // The log may or may not hold the commit: nothing can follow it. A
      // journal stays: the next opens discard the transaction everywhere.
      closed_ = true;
      batch_.txn.reset();
      batch_.explicit_batch = false;
      savepoints_.clear();
      (void)rollback_attached(*this);
      return fail(std::move(committed.error()));
    }
    // The log refused the commit record: the batch is undone as ROLLBACK
    // undoes it, so no change of a failed commit stays.
    DbError error = std::move(committed.error());
    (void)rollback_batch();
    if (*journal) std::move(**journal).abandon();
    return fail(std::move(error));
  }
  if (*journal && participant) multi::after_step("log");
  batch_.txn.reset();
  batch_.explicit_batch = false;
  batch_.catalog_written = false;
  savepoints_.clear();
  catalog_trees_.dropped().clear();
  // Each attached database commits on its own log after the main one.
  if (auto attached = commit_attached(journal->has_value()); !attached) {
    // Under a journal the transaction is in doubt now: what this state
    // holds of it must not be built on.
    if (*journal) close_with_attached();
    return attached;
  }
  if (*journal) {
    if (auto done = std::move(**journal).commit(); !done) {
      close_with_attached();
      return done;
    }
  }
  return pragma::settle_at_commit(*this);
}

Result<void> DatabaseState::rollback_batch() {
  batch_.explicit_batch = false;
  batch_.deferred_checks.clear();
  pragma::settle_at_rollback(*this);
  savepoints_.clear();
  Result<bool> attached = rollback_attached(*this);
  if (attached && *attached && !batch_.catalog_written) QV_TRY_VOID(load_schemas());
  if (!batch_.txn) {
    if (!attached) return fail(std::move(attached.error()));
    return {};
  }
  txn::Transaction& txn = *batch_.txn;
  TreeRestore restore(database(), txn, [this](std::uint64_t id) { return tree_for_undo(id); });
  Result<void> undone = txn.rollback(restore);
  // Changes that could not be undone must never be read as committed ones.
  if (!undone) closed_ = true;
  batch_.txn.reset();
  const bool reload = batch_.catalog_written;
  batch_.catalog_written = false;
  const auto roots = reload && undone ? tree_roots(*this) : std::vector<std::pair<std::uint64_t, std::uint64_t>>{};
  if (reload) QV_TRY_VOID(reload_catalog());
  catalog_trees_.dropped().clear();
  // Trees the batch made and the undo unnamed give their pages back.
  give_back_unnamed_trees(*this, roots);
  vtab::after_rollback(*this);
  return undone;
}

Result<std::string> DatabaseState::mark_statement() {
  // Statement marks nest strictly: each is released or undone before the
  // statement around it goes on. The depth of the statement therefore names
  // its mark apart from every other mark alive, and no counter is formatted
  // for each statement. Short enough to live in the string itself: marking a
  // statement, and the undo list keeping the name, allocate nothing.
  char name[2 + std::numeric_limits<std::uint32_t>::digits10 + 1] = {'\x01', 's'};
  const std::to_chars_result end = std::to_chars(name + 2, name + sizeof(name), batch_.access_depth);
  std::string mark(name, end.ptr);
  QV_TRY_VOID(set_mark(mark));
  return mark;
}

// A named position in the undo list of every transaction of the batch.
Result<void> DatabaseState::set_mark(const std::string& undo_name) {
  QV_TRY(txn::Transaction * txn, writing());
  txn->savepoint(undo_name);
  mark_attached(*this, undo_name);
  return {};
}

Result<void> DatabaseState::undo_to_mark(const std::string& undo_name) {
  Result<bool> attached = undo_attached_to(*this, undo_name);
  const bool attached_catalog = attached && *attached;
  if (batch_.txn) {
    txn::Transaction& txn = *batch_.txn;
    TreeRestore restore(database(), txn, [this](std::uint64_t id) { return tree_for_undo(id); });
    QV_TRY(std::uint64_t restored, txn.rollback_to(undo_name, restore));
    (void)restored;
    if (batch_.catalog_written) QV_TRY_VOID(reload_catalog());
    else if (attached_catalog) QV_TRY_VOID(load_schemas());
  } else if (attached_catalog) {
    QV_TRY_VOID(load_schemas());
  }
  if (!attached) return fail(std::move(attached.error()));
  return {};
}

Result<void> DatabaseState::release_mark(const std::string& undo_name) {
  drop_attached_mark(*this, undo_name);
  if (!batch_.txn) return {};
  return batch_.txn->release(undo_name);
}

Result<void> DatabaseState::checkpoint() {
  QV_TRY(bool folded, checkpoint_if_free());
  (void)folded;
  return {};
}

Result<bool> DatabaseState::checkpoint_if_free() {
  if (batch_.txn || closed_ || read_only_) return true;
  // A fold outside any statement (a close, an application's checkpoint)
  // gives back the lock it took for itself.
  const bool unlocked = database().lock_level() == LockLevel::None;
  QV_TRY(bool may_fold, processes::lock_for_folding(*this));
  if (!may_fold) return false;
  processes::ReleaseAfterFold release(*this, unlocked);
  QV_TRY(std::uint64_t sequence, storage_->checkpoint());
  (void)sequence;
  QV_TRY_VOID(log_catalog_images(*this));
  folded_at_ = storage_->wal().next_lsn();
  return true;
}

}  // namespace qv::engine
