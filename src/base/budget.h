#pragma once
// The statement budget: a per-thread row cap, byte cap, deadline and cancel
// flag that the thread running a request arms before it starts, and that the
// executor's operators charge and check without it being passed down.
//
// Charging and checking touch only the calling thread's slot, allocate
// nothing on success, and read the clock only when a deadline is set.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/result.h"

namespace qv {

// What a caller asks of one request.
struct BudgetLimits {
  std::optional<std::uint64_t> max_rows{};
  std::optional<std::uint64_t> max_bytes{};
  std::optional<std::chrono::nanoseconds> timeout{};
};

// The shared cancel flag: the caller keeps a reference and may set it from any thread.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The armed state of one thread.
struct Budget {
  BudgetLimits limits;
  // Arming time plus the timeout; absent without a timeout or when the sum does not fit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  CancelFlag cancel;
  std::uint64_t rows_spent = 0;
  std::uint64_t bytes_spent = 0;
};

// The limit that stopped a request.
enum class BudgetKind : std::uint8_t { Rows = 0, Bytes = 1, Time = 2, Cancelled = 3 };

struct BudgetSpent {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const BudgetSpent&, const BudgetSpent&) = default;
};

namespace budget {

// Holds what the thread's slot held before an arming and puts it back when it
// ends, so armings nest last-in, first-out. Guards must end in reverse order
// of their arming and on the thread that armed them.
class [[nodiscard]] Guard {
 public:
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

 private:
  friend Guard arm_as_it_stands(const BudgetLimits&, const CancelFlag&);
  explicit Guard(std::optional<Budget> previous) : previous_(std::move(previous)) {}
  std::optional<Budget> previous_;
  bool active_ = true;
};

// Clears the cancel flag, then arms as arm_as_it_stands does: a cancellation
// made before the request started does not stop it.
Guard arm(const BudgetLimits& limits, const CancelFlag& cancel);
// Arms a fresh budget (counters 0, deadline from now) without touching the flag.
Guard arm_as_it_stands(const BudgetLimits& limits, const CancelFlag& cancel);

// True when the calling thread has a budget armed.
bool armed();
// Cancellation, then the deadline; counters untouched.
Result<void> check();
// Adds rows and bytes (saturating), then the row cap, then the byte cap.
// Reads neither the cancel flag nor the clock.
Result<void> spend(std::uint64_t rows, std::uint64_t bytes);
// Cancellation, the deadline, then adds the bytes and checks the byte cap.
Result<void> materialise(std::uint64_t bytes);
// What the armed budget has spent, or zeros when none is armed.
BudgetSpent spent();

// The kind a budget error names in its detail ("budget={kind} …"), or none.
std::optional<BudgetKind> exceeded_kind(const DbError& error);

// The error a stop of this kind reports (spent and cap matter for Rows and Bytes).
DbError exceeded_error(BudgetKind kind, std::uint64_t spent = 0, std::uint64_t cap = 0);

}  // namespace budget
}  // namespace qv
