#pragma once
// A mutex that remembers an operation ending abnormally (an exception
// unwinding) while it was held: every later lock sees it poisoned.

#include <exception>
#include <mutex>

namespace qv::models::model {

class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(PoisonMutex& m, std::try_to_lock_t) : m_(m), lock_(m.mutex_, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) m_.poisoned_ = true;
    }
    bool owns_lock() const { return lock_.owns_lock(); }
    bool poisoned() const { return m_.poisoned_; }
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    PoisonMutex& m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // For tests and for callers that detect an abnormal end themselves.
  void poison() { poisoned_ = true; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace qv::models::model
