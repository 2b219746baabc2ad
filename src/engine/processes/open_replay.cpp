// The log replay of an open while other processes may use the file: the
// write lock is tried once, never waited for. A writer of another process
// committing back to back holds it nearly all the time, and a lock wait that
// polls would miss the gaps between its commits until the busy timeout; that
// writer is alive and owns the log's tail, so the open replays the log for
// reading under the read lock, as a reader's catch-up does, and leaves
// cutting the log and folding it to the writer.
#include "engine/processes/file_locks.h"
#include "pool/busy.h"

namespace qv::engine::processes {

Result<OpenReplay> replay_at_open(VfsRef vfs, const DbPath& path, std::uint64_t frames,
                                  const std::set<std::uint64_t>& doubtful) {
  const std::uint64_t busy = pool::file::default_busy_millis();
  Result<recovery::Recovered> as_writer =
      pool::file::with_open_busy_millis(0, [&] { return recovery::recover(vfs, path, frames, doubtful); });
  if (as_writer) {
    // The try's zero wait was for the open alone: the file's and the pool's
    // later lock waits (statements, folds) take the busy timeout.
    as_writer->db->set_busy_millis(busy);
    return OpenReplay{std::move(*as_writer), false};
  }
  // Only a lock held elsewhere sends the open to the reader's replay; a
  // commit over several files in doubt is settled by a writer's open alone.
  if (as_writer.error().code() != PrimaryCode::Busy) return fail(std::move(as_writer.error()));
  if (doubtful.empty()) {
    QV_TRY(std::optional<recovery::Recovered> read, recovery::replay_for_reading(vfs, path, frames, doubtful));
    if (read) return OpenReplay{std::move(*read), true};
  }
  // The file holds pages stamped past the log's end (only a writer can
  // resume the log then), or a doubtful commit: the write lock is waited for.
  QV_TRY(recovery::Recovered waited, recovery::recover(vfs, path, frames, doubtful));
  return OpenReplay{std::move(waited), false};
}

}  // namespace qv::engine::processes
