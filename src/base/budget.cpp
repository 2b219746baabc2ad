/*
 * Limits what one request may use on its thread: rows, bytes, time, and whether it has been
 * cancelled. Arming puts a fresh budget in a thread-local slot and hands the previous one to a
 * Guard, which puts it back when destroyed, so budgets nest and guards must end on the arming
 * thread in reverse order. Work in between reports to the slot and gets an error once a limit is
 * passed; with an empty slot, every such call succeeds. The error's detail carries a tag from
 * which the kind of limit can be read back.
 */
#include "base/budget.h"

#include "base/utf8.h"

#include <string>
#include <string_view>
#include <utility>

namespace qv::budget {
namespace {

using Clock = std::chrono::steady_clock;

constinit thread_local std::optional<Budget> t_slot;

// A wrapped sum is smaller than either operand, so the total sticks at UINT64_MAX instead of
// starting again near zero and slipping under a cap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// A timeout too long for the clock to represent counts as no deadline. A negative one gives a
// moment already past, or now if the subtraction would underflow; both stop at the first check,
// which compares with >=.
std::optional<Clock::time_point> deadline_after(const std::optional<std::chrono::nanoseconds>& timeout) {
  if (!timeout) return std::nullopt;
  const Clock::time_point now = Clock::now();
  const auto left = Clock::duration::max() - now.time_since_epoch();
  const auto wait = std::chrono::duration_cast<Clock::duration>(*timeout);
  if (wait > left) return std::nullopt;
  if (wait < Clock::duration::zero() && now.time_since_epoch() < Clock::duration::min() - wait) return now;
  return now + wait;
}

// Writes the tag in exceeded_error and matches it in exceeded_kind, so both sides change together.
std::string_view kind_word(BudgetKind kind) {
  switch (kind) {
    case BudgetKind::Rows: return "rows";
    case BudgetKind::Bytes: return "bytes";
    case BudgetKind::Time: return "time";
    case BudgetKind::Cancelled: return "cancelled";
  }
  return "";
}

[[gnu::cold, gnu::noinline]] std::unexpected<DbError> stop(BudgetKind kind, std::uint64_t spent = 0,
                                                           std::uint64_t cap = 0) {
  return fail(exceeded_error(kind, spent, cap));
}

// Cancellation, then the deadline.
Result<void> check_armed(const Budget& b) {
  // Relaxed order is enough because the flag is the only thing communicated. It is tested first,
  // so a request both cancelled and late reports the cancellation.
  if (b.cancel && b.cancel->load(std::memory_order_relaxed)) [[unlikely]] return stop(BudgetKind::Cancelled);
  if (b.deadline && Clock::now() >= *b.deadline) [[unlikely]] return stop(BudgetKind::Time);
  return {};
}


}  // namespace

Guard::Guard(Guard&& other) noexcept : previous_(std::move(other.previous_)), active_(other.active_) {
  // A moved-from optional still holds a value, so this flag is what keeps the old guard from
  // restoring the slot a second time.
  other.active_ = false;
}

Guard::~Guard() {
  // The outer budget returns with its own counts; what was spent under the inner one is not added
  // to it.
  if (active_) t_slot = std::move(previous_);
}

Guard arm(const BudgetLimits& limits, const CancelFlag& cancel) {
  // Clears a cancellation left from earlier use of the flag. arm_as_it_stands skips this, so a
  // flag already set stops the first check.
  if (cancel) cancel->store(false, std::memory_order_relaxed);
  return arm_as_it_stands(limits, cancel);
}

Guard arm_as_it_stands(const BudgetLimits& limits, const CancelFlag& cancel) {
  Budget fresh{limits, deadline_after(limits.timeout), cancel, 0, 0};
  std::optional<Budget> previous = std::exchange(t_slot, std::move(fresh));
  return Guard(std::move(previous));
}

bool armed() { return t_slot.has_value(); }

Result<void> check() {
  const std::optional<Budget>& slot = t_slot;
  if (!slot) return {};
  return check_armed(*slot);
}

// Reaching a cap is allowed and passing it is not: with max_rows 100, the 101st row fails. The
// charge stays after a failure, so later calls fail too. Neither cancellation nor the deadline is
// looked at here.
Result<void> spend(std::uint64_t rows, std::uint64_t bytes) {
  std::optional<Budget>& slot = t_slot;
  if (!slot) return {};
  Budget& b = *slot;
  b.rows_spent = saturating_add(b.rows_spent, rows);
  b.bytes_spent = saturating_add(b.bytes_spent, bytes);
  if (b.limits.max_rows && *b.limits.max_rows < b.rows_spent) [[unlikely]]
    return stop(BudgetKind::Rows, b.rows_spent, *b.limits.max_rows);
  if (b.limits.max_bytes && *b.limits.max_bytes < b.bytes_spent) [[unlikely]]
    return stop(BudgetKind::Bytes, b.bytes_spent, *b.limits.max_bytes);
  return {};
}

Result<void> materialise(std::uint64_t bytes) {
  std::optional<Budget>& slot = t_slot;
  if (!slot) return {};
  Budget& b = *slot;
  // Comes before the charge, so a cancelled or late request fails without its bytes being counted.
  QV_TRY_VOID(check_armed(b));
  b.bytes_spent = saturating_add(b.bytes_spent, bytes);
  if (b.limits.max_bytes && *b.limits.max_bytes < b.bytes_spent) [[unlikely]]
    return stop(BudgetKind::Bytes, b.bytes_spent, *b.limits.max_bytes);
  return {};
}

BudgetSpent spent() {
  const std::optional<Budget>& slot = t_slot;
  if (!slot) return {};
  return {slot->rows_spent, slot->bytes_spent};
}

DbError exceeded_error(BudgetKind kind, std::uint64_t spent, std::uint64_t cap) {
  std::string message;
  switch (kind) {
    case BudgetKind::Rows:
      message = "this request produced " + std::to_string(spent) + " rows, past the " + std::to_string(cap) +
                " it was allowed. Ask for fewer with a WHERE clause or a LIMIT.";
      break;
    case BudgetKind::Bytes:
      message = "this request produced " + std::to_string(spent) + " bytes of row data, past the " +
                std::to_string(cap) + " it was allowed. Ask for fewer columns or fewer rows.";
      break;
    case BudgetKind::Time: message = "this request ran past the time it was allowed."; break;
    case BudgetKind::Cancelled: message = "this request was cancelled."; break;
  }
  // Built before the message is moved into the error below, since it copies that text. A row
  // failure gives "budget=rows this request produced ...".
  std::string detail = "budget=";
  detail += kind_word(kind);
  detail += ' ';
  detail += message;
  DbError error = DbError::with_text(code::kInterrupt, std::move(message));
  error.context_mut().detail = std::move(detail);
  return error;
}

std::optional<BudgetKind> exceeded_kind(const DbError& error) {
  constexpr std::string_view kTag = "budget=";
  const ErrorContext* context = error.context_ptr();
  if (!context || !context->detail) return std::nullopt;
  std::string_view rest = *context->detail;
  if (rest.size() <= 6 || !rest.starts_with(kTag)) return std::nullopt;
  rest.remove_prefix(kTag.size());
  while (!rest.empty()) {
    const std::size_t n = utf8::white_space_at(rest);
    if (n == 0) break;
    rest.remove_prefix(n);
  }
  // The word runs to the next white space or the end and must match in full, so an unknown or
  // empty word yields no kind.
  std::size_t end = 0;
  while (end < rest.size() && utf8::white_space_at(rest.substr(end)) == 0) ++end;
  const std::string_view word = rest.substr(0, end);
  for (BudgetKind kind : {BudgetKind::Rows, BudgetKind::Bytes, BudgetKind::Time, BudgetKind::Cancelled}) {
    if (word == kind_word(kind)) return kind;
  }
  return std::nullopt;
}

}  // namespace qv::budget
