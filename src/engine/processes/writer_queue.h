#pragma once
// Writers of several processes served in the order they came to wait for
// the write lock. A writer whose first try finds the lock held marks how
// long it has waited, as a rank that grows with the wait, and tries again
// only while no writer of another process has waited longer and at least
// 32 ms; a writer that has just committed and comes back for the lock finds
// such a writer waiting and queues behind it. Below 32 ms no one is held
// off, so that a writer committing back to back keeps the lock for a while
// (a handover costs the next writer a catch-up with the other's commits).
// Writers of one rank (waits within a factor of two of each other) take
// their chances among themselves; one behind others still tries now and
// then, so that a stopped process's writer holds no one off.

#include <cstdint>
#include <functional>

#include "base/result.h"
#include "vfs/contract.h"

namespace qv::engine::processes {

// The rank of a wait of that many microseconds: 0 under a millisecond, then
// one more each time the wait doubles, at most kWaitingRanks - 1.
std::uint8_t waiting_rank(std::uint64_t waited_micros);

// Tries `attempt` (true once the write lock is held, false on a refusal)
// in turn with other processes' writers, for at most `budget_millis` of
// sleeps. True when it got the lock, false when the budget ran out; an
// error of the attempt or of the queue's marks ends the wait. A budget of 0
// is one try, queue or not.
Result<bool> take_in_turn(VfsFile& file, std::uint64_t budget_millis, const std::function<Result<bool>()>& attempt);

}  // namespace qv::engine::processes
