/*
 * Looks for a hot journal before replaying, so a file without one costs only the check.
 */
#include "engine/processes/file_locks.h"
#include "pool/journal.h"

namespace qv::engine::processes {

Result<bool> replay_journal_left_beside(VfsRef vfs, const DbPath& path) {
  if (!pool::journal::a_hot_journal_is_beside(*vfs, path)) return false;
  QV_TRY(bool replayed, pool::journal::replay_hot_journal(*vfs, path));
  (void)replayed;
  // True even when `replayed` is false: a journal was seen above.
  return true;
}

}  // namespace qv::engine::processes
