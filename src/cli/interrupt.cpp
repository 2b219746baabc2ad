#include "cli/interrupt.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

namespace qv::cli {

bool InterruptFlags::add(CancelFlag flag) {
  while (busy_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  bool added = false;
  const std::size_t count = count_.load(std::memory_order_relaxed);
  if (!failed() && count < kCapacity && flag) {
    flags_[count] = std::move(flag);
    count_.store(count + 1, std::memory_order_release);
    added = true;
  }
  busy_.clear(std::memory_order_release);
  return added;
}

void InterruptFlags::raise_all() noexcept {
  if (busy_.test_and_set(std::memory_order_acquire)) return;
  if (!failed()) {
    const std::size_t count = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) flags_[i]->store(true, std::memory_order_release);
  }
  busy_.clear(std::memory_order_release);
}

InterruptFlags& interrupt_flags() {
  static InterruptFlags flags;
  return flags;
}

namespace {
// Interrupts since the process began: the third ends the program at once, as
// sqlite3's does, for a statement that does not stop.
std::atomic<int> interrupts_seen{0};
constexpr int kInterruptsBeforeExit = 3;
}  // namespace

extern "C" void on_interrupt(int) {
  interrupt_flags().raise_all();
  if (interrupts_seen.fetch_add(1, std::memory_order_relaxed) + 1 >= kInterruptsBeforeExit) ::_exit(kInterruptedExit);
}

void handle_interrupts() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Made before the handler can run, so the handler never constructs it.
    interrupt_flags();
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
  });
}

}  // namespace qv::cli
