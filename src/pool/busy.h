#pragma once
// How long the page store waits for a file lock: the busy timeout of an open
// (a per-thread override, QUORVANDEL_BUSY_TIMEOUT, or 5000 ms) and the one
// sleep schedule every bounded lock wait follows.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace qv::pool {
namespace file {

inline constexpr std::uint64_t kDefaultBusyMillis = 5000;
inline constexpr std::string_view kBusyTimeoutVariable = "QUORVANDEL_BUSY_TIMEOUT";

// The override when this thread set one; else the environment variable when it
// parses; else 5000. Read each time it is asked for.
std::uint64_t default_busy_millis();

// The environment variable's rule on its own: trimmed of white space, one
// optional '+', then decimal digits that fit in 64 bits; none otherwise.
std::optional<std::uint64_t> parse_busy_millis(std::string_view text);

// This thread's override of the busy timeout for the open in progress.
std::optional<std::uint64_t> open_busy_millis();
void set_open_busy_millis(std::optional<std::uint64_t> millis);

// Puts back the override that was in force when it was made.
class Restore {
 public:
  Restore() : previous_(open_busy_millis()) {}
  ~Restore() { set_open_busy_millis(previous_); }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  std::optional<std::uint64_t> previous_;
};

// Runs the action with the override set to ms, and puts the previous override
// (set or unset) back however the action ends.
template <class Action>
decltype(auto) with_open_busy_millis(std::uint64_t ms, Action&& action) {
  Restore restore;
  set_open_busy_millis(ms);
  return std::forward<Action>(action)();
}

}  // namespace file

// The lock-wait schedule: after each refused try, give up when the time waited
// has reached the budget, else sleep 1, 2, 4, ... ms (at most 50 each). The
// time waited is the sum of the sleeps, not the wall clock.
class LockWait {
 public:
  using Sleeper = void (*)(std::uint64_t millis);

  explicit LockWait(std::uint64_t budget_millis, Sleeper sleeper = nullptr);

  // After a refused try: false when the budget is used up; otherwise sleeps
  // the next step plus `extra_millis` and returns true.
  bool pause(std::uint64_t extra_millis = 0);

  std::uint64_t waited() const { return waited_; }
  std::uint64_t budget() const { return budget_; }

 private:
  std::uint64_t budget_;
  std::uint64_t waited_ = 0;
  std::uint64_t step_ = 1;
  Sleeper sleeper_;
};

// Tries `attempt` (returning Result<bool>: true once the lock is held, false
// on a refusal) on the schedule above. True when it got the lock, false when
// the budget ran out; an error of the attempt ends the wait.
template <class Attempt>
Result<bool> wait_for_lock(std::uint64_t budget_millis, Attempt&& attempt, LockWait::Sleeper sleeper = nullptr) {
  LockWait wait(budget_millis, sleeper);
  for (;;) {
    QV_TRY(const bool held, attempt());
    if (held) return true;
    if (!wait.pause()) return false;
  }
}

}  // namespace qv::pool
