#pragma once
// The pin count and second-chance bit of a page-cache frame.

#include <atomic>
#include <cstdint>

namespace qv::sqlite {

enum class SweepOutcome : std::uint8_t { Pinned = 0, Unpinned = 1, Spared = 2, Evictable = 3 };

class PinState {
 public:
  void acquire() {
    referenced_.store(true, std::memory_order_relaxed);
    pins_.fetch_add(1, std::memory_order_acq_rel);
  }
  void release() { pins_.fetch_sub(1, std::memory_order_acq_rel); }
  void touch() { referenced_.store(true, std::memory_order_relaxed); }
  std::uint32_t pins() const { return pins_.load(std::memory_order_acquire); }
  bool referenced() const { return referenced_.load(std::memory_order_relaxed); }

  // The clock test: only an unpinned frame that may be taken loses its bit.
  SweepOutcome sweep(bool allowed) {
    if (pins() != 0) return SweepOutcome::Pinned;
    if (!allowed) return SweepOutcome::Unpinned;
    return referenced_.exchange(false, std::memory_order_relaxed) ? SweepOutcome::Spared : SweepOutcome::Evictable;
  }

 private:
  std::atomic<std::uint32_t> pins_{0};
  std::atomic<bool> referenced_{false};
};

}  // namespace qv::sqlite
