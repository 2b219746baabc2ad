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

namespace qv::engine {

struct OtherProcesses {
  std::uint64_t frames = 1024;        // OpenOptions::frames
  std::uint64_t catch_ups = 0;        // reopens of the file to catch up
  std::uint32_t lock_span_depth = 0;  // statements in progress of the outermost calls
};

}  // namespace qv::engine
