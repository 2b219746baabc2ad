#include "base/stack_room.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace qv {
namespace {

// The size of the calling thread's stack (the C library may hand a thread a
// larger stack than asked for, from its cache).
std::size_t own_stack_size() {
  pthread_attr_t attr;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void* address = nullptr;
  std::size_t size = 0;
  pthread_attr_getstack(&attr, &address, &size);
  pthread_attr_destroy(&attr);
  return size;
}

void on_thread(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  const auto entry = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, entry, &body), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

// Recurses with a frame of about a kilobyte until the stack is said to be
// spent; gives the levels taken and the room left then.
struct Descent {
  int levels = 0;
  std::size_t room_at_stop = 0;
};

[[gnu::noinline]] void descend(Descent& d) {
  volatile char frame[1024];
  std::memset(const_cast<char*>(frame), d.levels & 0xFF, sizeof frame);
  if (stack::exhausted()) {
    d.room_at_stop = stack::room();
    return;
  }
  ++d.levels;
  descend(d);
  frame[0] = frame[1];
}

TEST(StackRoom, ReadsTheThreadsOwnStack) {
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{8} << 20}) {
    on_thread(size, [size] {
      const std::size_t actual = own_stack_size();
      EXPECT_GE(actual, size);
      const std::size_t room = stack::room();
      EXPECT_LE(room, actual);
      EXPECT_GT(room, actual - (std::size_t{64} << 10));
      EXPECT_FALSE(stack::exhausted());
    });
  }
}

TEST(StackRoom, ADescentStopsWithTheReserveLeft) {
  for (std::size_t size : {std::size_t{256} << 10, std::size_t{1} << 20, std::size_t{8} << 20}) {
    on_thread(size, [size] {
      const std::size_t actual = own_stack_size();
      Descent d;
      descend(d);
      const std::size_t reserve = std::min(stack::kMaxReserve, actual / 8);
      EXPECT_LT(d.room_at_stop, reserve) << size;
      EXPECT_GT(d.room_at_stop, reserve / 2) << size;
      // Most of the stack was usable before the stop.
      EXPECT_GT(static_cast<std::size_t>(d.levels) * 1024, (actual - reserve) / 2) << size;
    });
  }
}

TEST(StackRoom, TheMainThreadHasBoundsToo) { EXPECT_NE(stack::room(), SIZE_MAX); }

// The first thread's bounds are learnt without asking the C library; they are
// the ones it answers. (The tests run on the process's first thread.)
TEST(StackRoom, TheFirstThreadsBoundsAreTheLibrarys) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void* address = nullptr;
  std::size_t size = 0;
  pthread_attr_getstack(&attr, &address, &size);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(stack::thread_stack_size(), size);
  const stack::Bounds in_force = stack::exchange_bounds({});
  stack::exchange_bounds(in_force);
  EXPECT_EQ(in_force.low, reinterpret_cast<std::uintptr_t>(address));
  EXPECT_EQ(in_force.reserve, std::min(stack::kMaxReserve, size / 8));
}

}  // namespace
}  // namespace qv
