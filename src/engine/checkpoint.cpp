#include "engine/checkpoint.h"

#include <array>
#include <utility>

#include "base/error.h"
#include "engine/state.h"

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

Result<CheckpointCounts> ImportedDatabase::checkpoint_with(CheckpointMode mode) {
  QV_TRY_VOID(refuse_if_closed());
  // A transaction that has written holds pages the fold may not settle.
  if (batch_.txn && batch_.txn->undo_entries() > 0)
    return fail(DbError::detailed(code::kLocked, "database table is locked"));
  pool::Pool& pool = database().pool();
  const bool wal_mode = pool.wal_mode();
  const std::int64_t dirty = static_cast<std::int64_t>(pool.dirty_pages());
  if (!batch_.txn) {
    // A forced fold: the open segment is closed first, so the fold point
    // lies in the new one and every segment before it goes.
    wal::Wal log = storage_->wal();
    QV_TRY_VOID(log.sync());
    QV_TRY(bool rolled, log.roll_segment());
    (void)rolled;
  }
  QV_TRY_VOID(checkpoint());
  CheckpointCounts counts;
  if (wal_mode) counts.log = counts.checkpointed = mode == CheckpointMode::Truncate ? 0 : dirty;
  return counts;
}

}  // namespace qv::engine
