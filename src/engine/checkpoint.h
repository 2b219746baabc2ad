#pragma once
// The checkpoint a user asks for: PRAGMA wal_checkpoint in its four forms
// and the three numbers it answers. The fold itself is
// DatabaseState::checkpoint; this rolls the log's open segment first, so
// that the fold can retire every segment below its fold point.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace qv::engine {

class DatabaseState;

enum class CheckpointMode : std::uint8_t { Passive = 0, Full = 1, Restart = 2, Truncate = 3 };

// What PRAGMA wal_checkpoint answers, its columns "busy", "log" and
// "checkpointed". Outside journal mode wal the log and checkpointed counts
// are -1; in it they are the pool's dirty pages before the fold (0 after a
// truncating one).
struct CheckpointCounts {
  std::int64_t busy = 0;
  std::int64_t log = -1;
  std::int64_t checkpointed = -1;
  friend bool operator==(const CheckpointCounts&, const CheckpointCounts&) = default;
};

// PRAGMA wal_checkpoint's fold, forced: refused with LOCKED inside a
// transaction that has written; inside one that has not it folds at once.
Result<CheckpointCounts> checkpoint_with(DatabaseState& db, CheckpointMode mode);

namespace checkpoint {
// "passive", "full", "restart" or "truncate" in any letter case; none for any other text.
std::optional<CheckpointMode> parse_mode(std::string_view text);
}  // namespace checkpoint

}  // namespace qv::engine
