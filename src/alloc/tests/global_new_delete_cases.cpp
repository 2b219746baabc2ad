// Built once per qv_alloc_global_<strategy> target (see alloc/global/targets.cmake):
// proves that the program's replaced global operators serve and take back every
// form of new and delete, including unsized delete, aligned new, memory
// allocated before main, on threads that have ended, and after a thread's
// lists are gone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "alloc/global_new_delete.h"

namespace qv::alloc {
namespace {

constexpr Strategy kExpected = Strategy::QV_EXPECTED_GLOBAL_STRATEGY;
constexpr bool kPooled = kExpected != Strategy::System;

bool aligned(const void* p, std::size_t align) { return reinterpret_cast<std::uintptr_t>(p) % align == 0; }

// Allocated during static initialisation, before main and before any thread list exists.
std::vector<std::string>* g_early = [] {
  auto* v = new std::vector<std::string>();
  for (int i = 0; i < 100; ++i) v->push_back(std::string(40, static_cast<char>('a' + i % 26)));
  return v;
}();

// Freed during static destruction, after the main thread's lists have been reaped.
struct FreedAtExit {
  std::unique_ptr<std::map<int, std::string>> map;
  ~FreedAtExit() { map.reset(); }
} g_freed_at_exit;

TEST(GlobalNewDelete, IsTheStrategyThisProgramLinks) { EXPECT_EQ(global_strategy(), kExpected); }

TEST(GlobalNewDelete, UnsizedDeleteReturnsEachBlockToItsClass) {
  for (std::size_t size : {0, 1, 15, 16, 17, 24, 100, 4000, 4096, 4097, 5000, 60000, 65536, 70000, 1 << 20}) {
    void* p = ::operator new(size);
    ASSERT_TRUE(aligned(p, __STDCPP_DEFAULT_NEW_ALIGNMENT__)) << size;
    std::memset(p, 0x5a, size);
    const auto released = reinterpret_cast<std::uintptr_t>(p);
    ::operator delete(p);  // unsized: the class comes from the block itself
    void* q = ::operator new(size);
    // A pooled class hands the same block out again; direct blocks may differ.
    if (kPooled && size + 16 <= 65536) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q), released) << size;
    }
    ::operator delete(q, size);  // sized
  }
  char* a = new char[300];
  const auto released = reinterpret_cast<std::uintptr_t>(a);
  delete[] a;
  char* b = new char[300];
  if (kPooled) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b), released);
  }
  delete[] b;
}

TEST(GlobalNewDelete, AlignedNewKeepsTheAlignment) {
  struct alignas(64) Line {
    char bytes[64];
  };
  for (std::size_t align : {8, 16, 32, 64, 256, 4096, 65536}) {
    for (std::size_t size : {1, 24, 1000, 70000}) {
      void* p = ::operator new(size, std::align_val_t(align));
      ASSERT_TRUE(aligned(p, align)) << size << " " << align;
      std::memset(p, 1, size);
      if (size % 2) {
        ::operator delete(p, std::align_val_t(align));
      } else {
        ::operator delete(p);  // unsized and unaligned delete of an aligned block
      }
    }
  }
  auto* lines = new Line[7];
  EXPECT_TRUE(aligned(lines, 64));
  delete[] lines;
  auto line = std::make_unique<Line>();
  EXPECT_TRUE(aligned(line.get(), 64));
}

TEST(GlobalNewDelete, FailureThrowsOrReturnsNull) {
  volatile std::size_t huge = SIZE_MAX - 8;  // kept from the compiler's size checks
  EXPECT_THROW((void)::operator new(huge), std::bad_alloc);
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](huge / 2, std::align_val_t(64), std::nothrow), nullptr);
  ::operator delete(nullptr);
  ::operator delete[](nullptr, std::align_val_t(64));
}

TEST(GlobalNewDelete, MemoryOutlivesTheThreadThatAllocatedIt) {
  // Allocated before main.
  ASSERT_EQ(g_early->size(), 100u);
  delete g_early;
  g_early = nullptr;
  g_freed_at_exit.map = std::make_unique<std::map<int, std::string>>();
  for (int i = 0; i < 200; ++i) (*g_freed_at_exit.map)[i] = std::string(30 + i, 'x');

  // Blocks allocated on threads that have ended, freed here.
  std::vector<std::vector<std::string>*> made(4);
  std::vector<std::thread> threads;
  for (auto& slot : made) {
    threads.emplace_back([&slot] {
      auto* v = new std::vector<std::string>();
      for (int i = 0; i < 500; ++i) v->push_back(std::string(static_cast<std::size_t>(i % 300), 'y'));
      slot = v;
      // Churn so the thread's lists hold blocks when it ends.
      for (int i = 0; i < 1000; ++i) delete new std::string(static_cast<std::size_t>(i % 200), 'z');
    });
  }
  for (auto& t : threads) t.join();
  for (auto* v : made) {
    EXPECT_EQ(v->size(), 500u);
    delete v;
  }
}

// Built on its thread before any allocation there, so it is destroyed after
// the allocator's thread lists have been reaped; its delete then takes the
// path for threads that are gone.
struct LateHolder {
  std::string* text = nullptr;
  ~LateHolder() { delete text; }
};
thread_local LateHolder t_late;

TEST(GlobalNewDelete, DeleteAfterTheThreadListsAreGone) {
  std::thread([] {
    t_late.text = nullptr;  // constructs the holder first
    t_late.text = new std::string(100, 'q');
    for (int i = 0; i < 100; ++i) delete new int(i);
  }).join();
}

TEST(GlobalNewDelete, ThreadsAllocateAndFreeEachOthersBlocks) {
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::unique_ptr<std::string>> handed[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) handed[t].push_back(std::make_unique<std::string>(i % 500, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& theirs = handed[(t + 1) % kThreads];
      for (int i = 0; i < kRounds; ++i) ASSERT_EQ(theirs[i]->size(), static_cast<std::size_t>(i % 500));
      theirs.clear();
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace qv::alloc
