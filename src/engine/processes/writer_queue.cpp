#include "engine/processes/writer_queue.h"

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
  // Anyone already waiting came first.
  auto others = file.waiting_elsewhere(0);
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
    // Only a writer that waited longer goes first; one of the same rank competes.
    auto ahead = rank + 1 < kWaitingRanks ? file.waiting_elsewhere(static_cast<std::uint8_t>(rank + 1))
                                          : VfsResult<bool>(false);
    if (!ahead) return queue_fault(ahead.error());
    if (!*ahead || round % kBehindTryEvery == 0) {
      QV_TRY(bool held, attempt());
      if (held) return true;
    }
    if (slept >= budget_micros) return false;
    const std::uint64_t sleep = *ahead ? kBehindSleepMicros : kHeadSleepMicros;
    std::this_thread::sleep_for(std::chrono::microseconds(sleep));
    slept += sleep;
  }
}

}  // namespace qv::engine::processes
