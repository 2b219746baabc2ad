#pragma once
// The lock byte that guards one free list: taken by compare-and-swap from 0
// to 1 with a processor pause between attempts, released by storing 0.

#include <atomic>
#include <cstdint>

namespace qv::alloc {

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class SpinLock {
 public:
  constexpr SpinLock() = default;
  void lock() {
    for (;;) {
      std::uint8_t expected = 0;
      if (byte_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
      cpu_pause();
    }
  }
  void unlock() { byte_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::uint8_t> byte_{0};
};

class SpinGuard {
 public:
  explicit SpinGuard(SpinLock& lock) : lock_(lock) { lock_.lock(); }
  ~SpinGuard() { lock_.unlock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  SpinLock& lock_;
};

}  // namespace qv::alloc
