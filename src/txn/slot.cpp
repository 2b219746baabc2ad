/*
 * Gives one writer at a time a guard over mutex-protected state that slot and guard share through
 * a shared_ptr, so a guard can still release after its WriterSlot is gone. An acquisition
 * alternates between testing the held flag and sleeping on the condition variable until its
 * deadline; release clears the flag and wakes one sleeper.
 */
#include "txn/slot.h"

#include <chrono>

namespace qv::txn {
namespace {

// Sticks at the maximum, so a counter that is full does not wrap back to zero.
void bump(std::uint64_t& n) { n = n == UINT64_MAX ? n : n + 1; }

}  // namespace

WriterSlot::WriterSlot(std::uint64_t busy_timeout_ms) : state_(std::make_shared<State>()) {
  state_->busy_timeout_ms = busy_timeout_ms;
}

Result<WriterGuard> WriterSlot::acquire(std::uint64_t holder) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const std::uint64_t ms = state_->busy_timeout_ms.load();
  // A timeout past what the clock can represent waits until now, like the caller asked for none.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  const Clock::time_point deadline =
      ms > static_cast<std::uint64_t>(room) ? now : now + std::chrono::milliseconds(ms);
  std::unique_lock lock(state_->mutex);
  bool waited = false;
  for (;;) {
    // Tested before the deadline, so a slot freed just as the wait ran out is still taken, and a
    // timeout of 0 gets a free slot but fails at once on a held one.
    if (!state_->held) {
      state_->held = true;
      state_->holder = holder;
      bump(waited ? state_->stats.waited : state_->stats.free);
      return WriterGuard(state_, holder);
    }
    if (Clock::now() >= deadline) {
      bump(state_->stats.timed_out);
      return fail(DbError::detailed(code::kBusy, "another transaction (" + std::to_string(state_->holder) +
                                                     ") is writing and the writer slot did not free within "
                                                     "busy_timeout"));
    }
    waited = true;
    state_->freed.wait_until(lock, deadline);
  }
}

std::optional<std::uint64_t> WriterSlot::holder() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->held) return std::nullopt;
  return state_->holder;
}

SlotStats WriterSlot::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    // The slot held so far is freed before the other one is taken over. The moved-from guard is
    // left without state, so its destructor frees nothing.
    release();
    state_ = std::move(other.state_);
    txn_ = other.txn_;
  }
  return *this;
}

std::string WriterGuard::debug() const { return "WriterGuard { txn: " + std::to_string(txn_) + " }"; }

void WriterGuard::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->held = false;
    state_->holder = 0;
  }
  state_->freed.notify_one();
  state_.reset();
}

}  // namespace qv::txn
