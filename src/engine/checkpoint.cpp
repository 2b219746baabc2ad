#include "engine/checkpoint.h"

#include <array>
#include <utility>

#include "base/error.h"
#include "catalog/catalog_tree.h"
#include "engine/processes/file_locks.h"
#include "engine/state.h"
#include "wal/checkpoint_images.h"

namespace qv::engine {
namespace checkpoint {

std::optional<CheckpointMode> parse_mode(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, CheckpointMode>, 4> kModes{{
      {"passive", CheckpointMode::Passive},
      {"full", CheckpointMode::Full},
      {"restart", CheckpointMode::Restart},
      {"truncate", CheckpointMode::Truncate},
  }};
  for (const auto& [name, mode] : kModes) {
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return mode;
  }
  return std::nullopt;
}

}  // namespace checkpoint

namespace {

// The fold inside a batch that has not written yet. Recovery reads the
// catalog from the file to learn the trees it replays, so images of the
// catalog's pages follow the fold, as after every fold; they go to the log
// under no transaction, since the batch's own records are redone only
// behind its end.
Result<void> fold_inside_batch(DatabaseState& db) {
  QV_TRY(std::uint64_t sequence, db.storage().checkpoint());
  (void)sequence;
  pool::Pool& pool = db.database().pool();
  tree::PagedTree* catalog = db.open_tree(paged::kCatalogTreeId);
  if (!catalog) return {};
  QV_TRY(std::vector<tree::OccupiedPage> pages, catalog->pages_occupied(pool));
  wal::Wal log = db.storage().wal();
  for (const tree::OccupiedPage& p : pages) {
    QV_TRY(std::uint32_t frame, pool.resolve(p.page));
    ByteVec image;
    QV_TRY_VOID(wal::copy_after_image(pool, frame, image));
    QV_TRY(std::uint64_t lsn, log.append(0, wal::Record{wal::PageImage{p.page, std::move(image)}}));
    (void)lsn;
  }
  return log.sync();
}

}  // namespace

bool DatabaseState::nothing_to_fold() const {
  return read_only_ || (!memory_ && storage_->wal().next_lsn() == folded_at_);
}

Result<bool> DatabaseState::checkpoint_unless_busy() {
  if (batch_.txn || closed_ || read_only_) return true;
  // Nothing to fold writes nothing, but beside a writer it still could not have run.
  const bool unlocked = database().lock_level() == LockLevel::None;
  QV_TRY(bool may_fold, processes::lock_for_folding(*this));
  processes::ReleaseAfterFold release(*this, unlocked && may_fold);
  if (!may_fold || nothing_to_fold()) return may_fold;
  // Under the fold's lock the open segment is closed first: the fold point
  // then lies in a fresh segment, every one before it goes, and the log is
  // left holding only what the fold itself logs.
  wal::Wal log = storage_->wal();
  QV_TRY_VOID(log.sync());
  QV_TRY(bool rolled, log.roll_segment());
  (void)rolled;
  return checkpoint_if_free();
}

Result<CheckpointCounts> checkpoint_with(DatabaseState& db, CheckpointMode mode) {
  QV_TRY_VOID(db.refuse_if_closed());
  // A transaction that has written holds pages the fold may not settle; one
  // whose writes a failed statement undid has logged them all the same.
  if (db.batch().txn && (db.batch().txn->undo_entries() > 0 || db.storage().uncommitted_lsn() != pool::kNoLsn))
    return fail(DbError::detailed(code::kLocked, "database table is locked"));
  pool::Pool& pool = db.database().pool();
  const bool wal_mode = pool.wal_mode();
  const std::int64_t dirty = static_cast<std::int64_t>(pool.dirty_pages());
  // Nothing was logged since the last fold (or the clean open): there is
  // nothing to fold, and nothing is written.
  if (db.nothing_to_fold()) {
    CheckpointCounts counts;
    if (wal_mode) counts.log = counts.checkpointed = 0;
    return counts;
  }
  // A forced fold: the open segment is closed first, so the fold point lies
  // in the new one and every segment before it goes.
  wal::Wal log = db.storage().wal();
  QV_TRY_VOID(log.sync());
  QV_TRY(bool rolled, log.roll_segment());
  (void)rolled;
  if (db.batch().txn) QV_TRY_VOID(fold_inside_batch(db));
  else QV_TRY_VOID(db.checkpoint());
  CheckpointCounts counts;
  if (wal_mode) counts.log = counts.checkpointed = mode == CheckpointMode::Truncate ? 0 : dirty;
  return counts;
}

}  // namespace qv::engine
