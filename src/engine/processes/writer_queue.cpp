#include "engine/processes/writer_queue.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>

#include "vfs/locks.h"

namespace qv::engine::processes {
namespace {

// The sleep between tries of the writer at the head of the queue, and of one
// behind others: the head takes the lock soon after it is given up.
constexpr std::uint64_t kHeadSleepMicros = 200;
constexpr std::uint64_t kBehindSleepMicros = 1000;
// A writer behind others still tries every so many rounds, so that a writer
// ahead that stopped (a process paused while it waited) holds no one off.
constexpr std::uint64_t kBehindTryEvery = 32;
// Writers that have waited less than 32 ms (rank 6) hold no one off: a
// writer committing back to back keeps the lock, and skips the catch-up with
// another's commits a handover costs, until a writer has waited that long.
constexpr std::uint8_t kPatientRank = 6;

Result<bool> queue_fault(const VfsError& error) { return fail(error.into_db_error()); }

// Takes the mark away however the wait ends.
class WaitingMark {
 public:
  explicit WaitingMark(VfsFile& file) : file_(file) {}
  WaitingMark(const WaitingMark&) = delete;
  WaitingMark& operator=(const WaitingMark&) = delete;
  ~WaitingMark() {
    if (marked_) (void)file_.mark_waiting(std::nullopt);
  }
  VfsResult<void> set(std::uint8_t rank) {
    if (marked_ && rank == rank_) return {};
    QV_TRY_VOID(file_.mark_waiting(rank));
    marked_ = true;
    rank_ = rank;
    return {};
  }

 private:
  VfsFile& file_;
  bool marked_ = false;
  std::uint8_t rank_ = 0;
};

}  // namespace

std::uint8_t waiting_rank(std::uint64_t waited_micros) {
  const std::uint64_t millis = waited_micros / 1000;
  const auto rank = static_cast<std::uint64_t>(std::bit_width(millis));
  return static_cast<std::uint8_t>(rank < kWaitingRanks ? rank : kWaitingRanks - 1);
}

Result<bool> take_in_turn(VfsFile& file, std::uint64_t budget_millis, const std::function<Result<bool>()>& attempt) {
  if (budget_millis == 0) return attempt();
  // A writer already waiting long came first.
  auto others = file.waiting_elsewhere(kPatientRank);
  if (!others) return queue_fault(others.error());
  if (!*others) {
    QV_TRY(bool held, attempt());
    if (held) return true;
  }
  WaitingMark mark(file);
  const auto began = std::chrono::steady_clock::now();
  const std::uint64_t budget_micros = budget_millis > UINT64_MAX / 1000 ? UINT64_MAX : budget_millis * 1000;
  std::uint64_t slept = 0;
  for (std::uint64_t round = 1;; ++round) {
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    const std::uint8_t rank = waiting_rank(static_cast<std::uint64_t>(waited.count()));
    if (auto marked = mark.set(rank); !marked) return queue_fault(marked.error());
    // Only a writer that waited longer, and long, goes first; one of the same
    // rank competes.
    const std::uint8_t above = static_cast<std::uint8_t>(std::max<int>(rank + 1, kPatientRank));
    auto ahead = above < kWaitingRanks ? file.waiting_elsewhere(above) : VfsResult<bool>(false);
    if (!ahead) return queue_fault(ahead.error());
    if (!*ahead || round % kBehindTryEvery == 0) {
      // While another writer holds the lock the try is left out: it would
      // take the read lock for a moment, and a stream of those holds off the
      // exclusive lock the writer's fold needs.
      auto writing = file.check_reserved_lock();
      if (!writing) return queue_fault(writing.error());
      if (!*writing) {
        QV_TRY(bool held, attempt());
        if (held) return true;
      }
    }
    if (slept >= budget_micros) return false;
    // Before it is owed the lock a writer tries seldom (after 1, 2, 4, 8 and
    // 16 ms), so that a writer committing back to back keeps it meanwhile.
    const std::uint64_t sleep = *ahead                 ? kBehindSleepMicros
                                : rank >= kPatientRank ? kHeadSleepMicros
                                                       : std::min<std::uint64_t>(kBehindSleepMicros << (round - 1), 16000);
    std::this_thread::sleep_for(std::chrono::microseconds(sleep));
    slept += sleep;
  }
}

}  // namespace qv::engine::processes
