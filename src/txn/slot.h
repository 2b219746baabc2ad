#pragma once
// The writer slot: at most one writing transaction at a time per engine. A
// waiting acquisition sleeps until the holder releases the slot or the busy
// timeout passes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"

namespace qv::txn {

struct SlotStats {
  std::uint64_t free = 0;       // acquisitions that found the slot free
  std::uint64_t waited = 0;     // acquisitions that had to wait
  std::uint64_t timed_out = 0;  // acquisitions that gave up
};

class WriterGuard;

class WriterSlot {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable freed;
    bool held = false;
    std::uint64_t holder = 0;
    SlotStats stats;
    std::atomic<std::uint64_t> busy_timeout_ms{0};
  };

  explicit WriterSlot(std::uint64_t busy_timeout_ms = 0);
  Result<WriterGuard> acquire(std::uint64_t holder);
  std::optional<std::uint64_t> holder() const;
  SlotStats stats() const;
  std::uint64_t busy_timeout_ms() const { return state_->busy_timeout_ms.load(); }
  void set_busy_timeout_ms(std::uint64_t ms) { state_->busy_timeout_ms = ms; }

 private:
  std::shared_ptr<State> state_;
};

// Proof of holding the slot; dropping it frees the slot and wakes one waiter.
class WriterGuard {
 public:
  WriterGuard(WriterGuard&& other) noexcept : state_(std::move(other.state_)), txn_(other.txn_) {}
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard() { release(); }

  std::uint64_t txn() const { return txn_; }
  // "WriterGuard { txn: {id} }".
  std::string debug() const;

 private:
  friend class WriterSlot;
  WriterGuard(std::shared_ptr<WriterSlot::State> state, std::uint64_t txn) : state_(std::move(state)), txn_(txn) {}
  void release();

  std::shared_ptr<WriterSlot::State> state_;
  std::uint64_t txn_ = 0;
};

}  // namespace qv::txn
