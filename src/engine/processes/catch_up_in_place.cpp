// Catching up in place: a reader that replayed the log to some point before
// replays only what other processes appended after it, onto the pool and the
// trees it has, so that the statements it compiled stay valid when only rows
// changed. It does so only while nothing was folded since (the file's meta
// record is still the one it read), this process appended nothing since, no
// journal lies beside the file and no commit over several files is in doubt;
// anything else reopens the file as catch_up_with_file does. A transaction
// the last replay found unfinished (another process was appending it) is
// replayed from its first record once its Commit or Abort is in the log, as
// the full replay would; a torn record at the log's end is read again from
// its start.
#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "catalog/catalog_tree.h"
#include "catalog/schema_entry.h"
#include "engine/multi_journal.h"
#include "engine/recovery.h"
#include "engine/state.h"
#include "engine/state/catalog_trees.h"
#include "engine/vtab/modules.h"
#include "pool/journal.h"
#include "tree/tree.h"

namespace qv::engine {
namespace {

// Whether a replayed record that names the tree may have changed what the
// plans read beyond rows: a tree the catalog does not name as open here, or
// one of the engine's own tables (the statistics a plan reads among them).
bool an_own_table(const CatalogTrees& trees, std::uint64_t tree) {
  constexpr std::string_view kOwn = "sqlite_";
  for (const auto& [id, entry] : trees.entries()) {
    if (entry.tree_id != tree) continue;
    const std::string_view name = entry.table_name;
    if (name.size() >= kOwn.size() && ascii::equals_folded(name.substr(0, kOwn.size()), kOwn)) return true;
  }
  return false;
}

bool holds_statistics(const CatalogTrees& trees) {
  constexpr std::string_view kStat = "sqlite_stat";
  for (const auto& [id, entry] : trees.entries()) {
    const std::string_view name = entry.table_name;
    if (name.size() >= kStat.size() && ascii::equals_folded(name.substr(0, kStat.size()), kStat)) return true;
  }
  return false;
}

}  // namespace

void DatabaseState::note_replayed_to(bool resumable,
                                     std::optional<std::pair<std::uint64_t, std::uint64_t>> unfinished_from) {
  processes_.replayed_to.reset();
  if (!resumable || read_only_ || !storage_) return;
  const wal::Wal& log = storage_->wal();
  const std::pair<std::uint64_t, std::uint64_t> resume =
      unfinished_from.value_or(std::make_pair(log.written_end(), log.sequence()));
  processes_.replayed_to = ReplayedTo{.store = storage_.get(),
                                      .sequence = log.sequence(),
                                      .lsn = log.written_end(),
                                      .resume_sequence = resume.second,
                                      .resume_lsn = resume.first,
                                      .meta_sequence = database().committed().sequence};
}

Result<bool> DatabaseState::catch_up_in_place(bool had_txn) {
  const std::optional<ReplayedTo> mark = std::exchange(processes_.replayed_to, std::nullopt);
  if (!mark || read_only_ || mark->store != storage_.get()) return false;
  const wal::Wal& log = storage_->wal();
  if (log.sequence() != mark->sequence || log.written_end() != mark->lsn) return false;
  pool::Database& file = database();
  if (file.committed().sequence != mark->meta_sequence) return false;
  // The record's copy as this pool last read it answers without reading the
  // meta slots; else the record on disk must be the one this pool holds.
  if (!file.disk_record_is_as_last_read()) {
    QV_TRY(std::optional<pool::Meta> disk, file.meta_on_disk());
    if (!disk || !(*disk == file.committed())) return false;
  }
  if (!catalog_trees_.dropped().empty() || !imposters_.empty()) return false;
  if (!multi::doubtful_transactions(path_.bytes()).empty()) return false;
  if (pool::journal::a_hot_journal_is_beside(*vfs_, path_)) return false;

  batch_.txn.reset();
  // From here on the pool holds records past the mark: a failure leaves the
  // full reopen to the caller, which builds everything afresh.
  QV_TRY(std::optional<recovery::ReplayedPast> replayed,
         recovery::replay_past(vfs_, path_, file, mark->resume_lsn, mark->resume_sequence, parsed_tables_));
  if (!replayed) return fail(DbError::detailed(code::kCorrupt, "the file holds pages stamped past the log's end"));
  // Pages written to the file beside the log may be held here older: only
  // a fresh pool reads them as they are now.
  if (replayed->beside_the_log) return false;
  const wal::RecoveryOutcome& outcome = replayed->outcome;
  QV_TRY_VOID(storage_->resume_log_after_replay(vfs_, outcome, std::max<std::uint64_t>(outcome.end_lsn, 8),
                                                std::max<std::uint64_t>(outcome.end_sequence, 1)));
  // The trees keep their objects (compiled statements point at them) but
  // forget what they knew of their pages: counts, the largest key, the leaf
  // a put went to last.
  QV_TRY(tree::PagedTree catalog, paged::attach_catalog(file.pool(), file.meta().catalog_root));
  *catalog_trees_.catalog_tree() = std::move(catalog);
  for (auto& [id, open] : catalog_trees_.open()) {
    tree::PagedTree& tree = *open.tree;
    QV_TRY(tree::PagedTree again, tree::PagedTree::attach_uncounted(file.pool(), tree.tree_id(), tree.root(),
                                                                    tree.layout(), tree.key_columns()));
    tree = std::move(again);
  }
  // The catalog is read again (and the plans dropped) only when what it
  // holds changed, or rows the plans read beside it (the statistics).
  bool schema = false;
  bool catalog_may_differ = replayed->other_records;
  for (std::uint64_t tree : replayed->trees) {
    if (tree == paged::kCatalogTreeId) {
      catalog_may_differ = true;
    } else if (!catalog_trees_.open().contains(tree) || an_own_table(catalog_trees_, tree)) {
      schema = true;
    }
  }
  // An image of a page of a tree the plans read as rows counts as their row
  // records do; of any other tree, as a record that names no tree.
  bool other_records = replayed->other_records;
  for (std::uint64_t tree : replayed->imaged_trees) {
    if (tree == paged::kCatalogTreeId) {
      catalog_may_differ = true;
    } else if (!catalog_trees_.open().contains(tree) || an_own_table(catalog_trees_, tree)) {
      other_records = true;
    }
  }
  catalog_may_differ = catalog_may_differ || other_records;
  if (other_records && holds_statistics(catalog_trees_)) schema = true;
  ++processes_.catch_ups;
  ++processes_.replays_in_place;
  if (catalog_may_differ || schema) {
    QV_TRY(CatalogTrees::Entries rows, paged::read_catalog_rows(*catalog_trees_.catalog_tree(), file.pool()));
    if (schema || rows != catalog_trees_.entries()) {
      catalog_trees_.entries() = std::move(rows);
      QV_TRY_VOID(load_schemas());
    }
  }
  vtab::announce_external_change(*this);
  folded_at_ = std::min(folded_at_, storage_->wal().next_lsn());
  if (had_txn) {
    QV_TRY(txn::Transaction txn, storage_->begin(true));
    batch_.txn.emplace(std::move(txn));
  }
  note_replayed_to(true, outcome.unfinished_from);
  file.set_access_mark(true);
  return true;
}

}  // namespace qv::engine
