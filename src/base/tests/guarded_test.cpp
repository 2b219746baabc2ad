#include "base/guarded.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(Guarded, NormalReleaseLeavesTheMutexWhole) {
  Guarded<std::vector<int>> slots;
  {
    auto guard = slots.lock();
    guard->push_back(1);
    EXPECT_FALSE(guard.broken());
  }
  EXPECT_FALSE(slots.is_broken());
  EXPECT_EQ(slots.lock()->size(), 1U);
}

TEST(Guarded, AHolderThatThrowsMarksItBrokenForLaterLockers) {
  Guarded<std::vector<int>> slots;
  EXPECT_THROW(
      {
        auto guard = slots.lock();
        guard->push_back(1);
        throw std::bad_alloc();
      },
      std::bad_alloc);
  EXPECT_TRUE(slots.is_broken());
  // The mutex was released: another thread can lock it, and sees the mark.
  bool seen = false;
  std::thread([&] { seen = slots.lock().broken(); }).join();
  EXPECT_TRUE(seen);
  // The mark is never cleared by a later normal release.
  { auto guard = slots.lock(); }
  EXPECT_TRUE(slots.is_broken());
}

TEST(Guarded, AReaderThatThrowsLeavesItWhole) {
  Guarded<std::vector<int>> slots(std::vector<int>{1, 2});
  EXPECT_THROW(
      {
        const std::vector<int>& held = slots.read_exclusive();
        if (held.size() == 2) throw std::bad_alloc();
      },
      std::bad_alloc);
  EXPECT_FALSE(slots.is_broken());
  EXPECT_EQ(slots.read_exclusive(), (std::vector<int>{1, 2}));
}

// Locks while an exception already unwinds, from a destructor.
struct LocksWhileUnwinding {
  Guarded<int>& mutex;
  bool throw_inside = false;
  ~LocksWhileUnwinding() {
    auto guard = mutex.lock();
    ++*guard;
    if (throw_inside) {
      try {
        auto inner = mutex_b().lock();
        throw std::runtime_error("inside");
      } catch (const std::runtime_error&) {
      }
    }
  }
  static Guarded<int>& mutex_b() {
    static Guarded<int> b;
    return b;
  }
};

TEST(Guarded, AGuardMadeDuringUnwindingMarksOnlyItsOwnFailures) {
  Guarded<int> a;
  try {
    LocksWhileUnwinding cleanup{a, true};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  // The guard on `a` was made and released while "outer" unwound: not broken.
  EXPECT_FALSE(a.is_broken());
  EXPECT_EQ(*a.lock(), 1);
  // The guard on `b` was left by a second exception that began inside it.
  EXPECT_TRUE(LocksWhileUnwinding::mutex_b().is_broken());
}

// An exclusive section takes no mutex, yet marks the value as a guard does
// when its holder leaves by an exception.
TEST(Guarded, AnExclusiveSectionTakesNoMutexAndMarksAThrowingHolder) {
  Guarded<std::vector<int>> slots;
  {
    auto section = slots.enter_exclusive();
    section->push_back(1);
    EXPECT_FALSE(section.broken());
    // The mutex is free while the section lasts.
    bool locked = false;
    std::thread([&] { locked = slots.lock()->size() == 1; }).join();
    EXPECT_TRUE(locked);
  }
  EXPECT_FALSE(slots.is_broken());
  EXPECT_THROW(
      {
        auto section = slots.enter_exclusive();
        section->push_back(2);
        throw std::bad_alloc();
      },
      std::bad_alloc);
  EXPECT_TRUE(slots.is_broken());
  EXPECT_TRUE(slots.lock().broken());
}

}  // namespace
}  // namespace qv
