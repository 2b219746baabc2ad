#pragma once
// OtherProcesses: what a database state keeps for sharing its file with
// other processes: the buffer frames its open was given (a reopen that
// catches up with another process's commits opens with them again, and the
// session's temporary database is sized by them), how many times it caught
// up so, and how deep the statements of the outermost call run (its lock
// span: the locks are taken at depth 0 and settled when it comes back to 0).
// Catching up is DatabaseState::catch_up_with_file (processes/catch_up.cpp),
// the locks processes/file_locks.h's.

#include <cstdint>
#include <optional>

namespace qv::engine {

// Where a reader's catch-up left the log: the next one replays what follows,
// onto the same pool, while the file's meta record is still the one it read
// (nothing folded since) and the log it wrote nothing to since. The replay
// resumes at the first record of the oldest transaction it found unfinished
// (its records were left for the Commit or Abort a later record brings), else
// where the log ended, on a whole record or at the start of a torn one.
struct ReplayedTo {
  const void* store = nullptr;  // the store whose pool holds the replay
  std::uint64_t sequence = 0;   // the segment the log ended in
  std::uint64_t lsn = 0;        // where the log ended (this store appends there)
  std::uint64_t resume_sequence = 0;  // the segment the next replay begins in
  std::uint64_t resume_lsn = 0;       // the record it begins at
  std::uint64_t meta_sequence = 0;
};

struct OtherProcesses {
  std::uint64_t frames = 1024;        // OpenOptions::frames
  std::uint64_t catch_ups = 0;        // reopens of the file to catch up
  std::uint32_t lock_span_depth = 0;  // statements in progress of the outermost calls
  std::uint64_t replays_in_place = 0; // catch-ups that replayed only the log's new records
  std::optional<ReplayedTo> replayed_to;
};

}  // namespace qv::engine
