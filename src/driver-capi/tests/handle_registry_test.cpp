// The registry of live handles answers as a plain map of address to kind
// would, through growth, erasures that leave marks behind and addresses
// used again, and stays whole under threads that register and free at once.
#include "driver-capi/handle_registry.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qv::capi {
namespace {

TEST(HandleRegistry, AnswersAsAMapThroughGrowthErasuresAndReuse) {
  HandleRegistry registry;
  std::unordered_map<std::uintptr_t, HandleRegistry::Kind> model;
  std::mt19937_64 rng(11);
  // Addresses of heap blocks 16 bytes apart, from a pool small enough that
  // they come back often; the pool grows so that the table must too.
  for (std::size_t pool : {8u, 200u, 5000u, 40u}) {
    for (int step = 0; step < 20000; ++step) {
      const std::uintptr_t address = 0x7f0000000000u + 16 * (rng() % pool);
      const auto kind = static_cast<HandleRegistry::Kind>(1 + rng() % 6);
      switch (rng() % 4) {
        case 0:
        case 1:
          registry.put(address, kind);
          model[address] = kind;
          break;
        case 2:
          registry.erase(address);
          model.erase(address);
          break;
        case 3:
          registry.retag(address, 0);
          if (auto found = model.find(address); found != model.end()) found->second = 0;
          break;
      }
      const auto found = model.find(address);
      for (HandleRegistry::Kind k = 0; k <= 6; ++k)
        ASSERT_EQ(registry.holds(address, k), found != model.end() && found->second == k)
            << "pool " << pool << " step " << step << " kind " << k;
    }
    ASSERT_EQ(registry.size(), model.size());
    for (const auto& [address, kind] : model) ASSERT_TRUE(registry.holds(address, kind));
  }
  // Null, an address never put and a retag of an unknown address.
  EXPECT_FALSE(registry.holds(0, 0));
  registry.put(0, 3);
  EXPECT_FALSE(registry.holds(0, 3));
  registry.retag(0x10, 2);
  EXPECT_FALSE(registry.holds(0x10, 2));
}

TEST(HandleRegistry, ThreadsRegisteringAndFreeingAtOnceLoseNothing) {
  HandleRegistry registry;
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&registry, &wrong, t] {
      // Each thread its own addresses, put, checked and erased in turn.
      const std::uintptr_t base = 0x10000000u * static_cast<std::uintptr_t>(t + 1);
      for (int round = 0; round < 200; ++round) {
        for (std::uintptr_t i = 0; i < 64; ++i) registry.put(base + 16 * i, static_cast<HandleRegistry::Kind>(t + 1));
        for (std::uintptr_t i = 0; i < 64; ++i)
          if (!registry.holds(base + 16 * i, static_cast<HandleRegistry::Kind>(t + 1))) ++wrong[t];
        for (std::uintptr_t i = 0; i < 64; i += 2) registry.erase(base + 16 * i);
        for (std::uintptr_t i = 0; i < 64; ++i)
          if (registry.holds(base + 16 * i, static_cast<HandleRegistry::Kind>(t + 1)) != (i % 2 == 1)) ++wrong[t];
        for (std::uintptr_t i = 1; i < 64; i += 2) registry.erase(base + 16 * i);
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace qv::capi
