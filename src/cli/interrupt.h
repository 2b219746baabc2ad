#pragma once
// Ctrl-C for the command-line programs: the interrupt signal sets the cancel
// flag of every running command instead of ending the process; the third
// Ctrl-C ends it, for a statement that does not stop.
//
// The registry is a fixed array of flags behind an atomic try-lock: the
// signal handler never waits and never allocates, it only tries the lock and
// sets the flags it finds.

#include <array>
#include <atomic>
#include <cstddef>

#include "base/budget.h"

namespace qv::cli {

class InterruptFlags {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Adds a flag under the lock. A full or failed registry takes nothing and
  // answers false; the caller's run goes on without Ctrl-C reaching it.
  bool add(CancelFlag flag);
  // Signal-safe: when the lock is free and the registry sound, sets every
  // flag; otherwise does nothing.
  void raise_all() noexcept;
  // Marks the registry as no longer usable (a holder failed while holding it).
  void mark_failed() noexcept { failed_.store(true, std::memory_order_release); }
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

 private:
  std::atomic_flag busy_{};
  std::atomic<bool> failed_{false};
  std::atomic<std::size_t> count_{0};
  std::array<CancelFlag, kCapacity> flags_{};
};

// The registry of this process, made empty on first use.
InterruptFlags& interrupt_flags();

// The exit status of a program that Ctrl-C stopped (128 + SIGINT).
inline constexpr int kInterruptedExit = 130;

// The interrupt signal's handler: raises every registered flag; the third
// interrupt of the process ends it at once with kInterruptedExit.
extern "C" void on_interrupt(int signal_number);

// Installs on_interrupt for SIGINT, once per process (later calls do nothing).
void handle_interrupts();

}  // namespace qv::cli
