#pragma once
// A value behind a mutex that remembers when a holder left it half-changed.
//
// Errors travel as values, so the only way out of a locked section that skips
// its end is an exception (an allocation failure, on its way to the place
// that reports it as out of memory). A guard that is released while such an
// exception unwinds its holder marks the mutex broken; the mark stays, and
// every later locker can see that the value may be inconsistent and decide
// what to do (read nothing, skip the update). A guard made while another
// exception was already unwinding (in a destructor, say) marks nothing unless
// a further exception starts inside its own section. A holder that no other
// user can overlap (by a contract of its callers) enters an exclusive section
// instead: the same mark, no mutex; one that only reads takes the value
// as it is.

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace qv {

template <class T>
class Guarded {
  template <bool kLocks>
  class Section;

 public:
  // Proof that this thread holds the mutex; gives the value while it lives.
  using Guard = Section<true>;
  // The value for a holder that keeps every other user out by other means
  // (one call at a time by contract): no mutex is taken, and a section left
  // by an exception marks the value as a guard's would.
  using Exclusive = Section<false>;

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the mutex; the guard releases it.
  Guard lock() { return Guard(*this); }
  // The value without the mutex, for a caller no other user can overlap.
  Exclusive enter_exclusive() { return Exclusive(*this); }
  // The value to read, for such a caller: a reader leaves nothing
  // half-changed, so it enters no section and marks nothing.
  const T& read_exclusive() const { return value_; }
  // Whether a holder ever left by an exception; the mark is never cleared.
  bool is_broken() const { return broken_.load(std::memory_order_relaxed); }

 private:
  template <bool kLocks>
  class Section {
   public:
    explicit Section(Guarded& owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {
      if constexpr (kLocks) owner_.mutex_.lock();
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    ~Section() {
      if (std::uncaught_exceptions() > exceptions_) owner_.broken_.store(true, std::memory_order_relaxed);
      if constexpr (kLocks) owner_.mutex_.unlock();
    }

    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }
    // Whether an earlier holder left by an exception.
    bool broken() const { return owner_.broken_.load(std::memory_order_relaxed); }

   private:
    Guarded& owner_;
    const int exceptions_;  // exceptions already unwinding when the section began
  };

  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_{};
};

}  // namespace qv
