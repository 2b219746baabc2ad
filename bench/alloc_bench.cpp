// Small-object allocation and release: the size-classed strategies beside the
// system allocator (malloc/free), one block at a time and in batches.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "alloc/resource.h"

namespace {

using qv::alloc::Strategy;

// The strategy is a template argument, so each instantiation is registered as a benchmark of its
// own. The allocator is looked up before the loop and is not timed.
template <Strategy S>
void BM_ClassPair(benchmark::State& state) {
  auto& a = qv::alloc::process_allocator(S);
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // The block goes straight back, so a thread holds at most one at a time. DoNotOptimize makes
    // the pointer count as used; without it the compiler may drop the pair.
    void* p = a.allocate(size, 8);
    benchmark::DoNotOptimize(p);
    // Unlike free, release is handed the size and alignment, which here repeat those given to
    // allocate.
    a.release(p, size, 8);
  }
}

void BM_MallocPair(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

constexpr int kBatch = 1000;

template <Strategy S>
void BM_ClassBatch(benchmark::State& state) {
  auto& a = qv::alloc::process_allocator(S);
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<void*> blocks(kBatch);
  for (auto _ : state) {
    // All 1000 blocks are live before the first release, and they go back in the order they were
    // taken.
    for (auto& b : blocks) b = a.allocate(size, 8);
    benchmark::DoNotOptimize(blocks.data());
    for (auto* b : blocks) a.release(b, size, 8);
  }
  // One item is an allocation with its release, so 50 iterations count as 50,000 items.
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_MallocBatch(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<void*> blocks(kBatch);
  for (auto _ : state) {
    for (auto& b : blocks) b = std::malloc(size);
    benchmark::DoNotOptimize(blocks.data());
    for (auto* b : blocks) std::free(b);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// This expands to a chain of member calls and must follow "->".
#define QV_SIZES Arg(16)->Arg(48)->Arg(256)->Arg(4096)->Arg(20000)

BENCHMARK(BM_ClassPair<Strategy::Shared>)->QV_SIZES;
BENCHMARK(BM_ClassPair<Strategy::PerThread>)->QV_SIZES;
BENCHMARK(BM_ClassPair<Strategy::Carved>)->QV_SIZES;
BENCHMARK(BM_MallocPair)->QV_SIZES;
BENCHMARK(BM_ClassBatch<Strategy::Shared>)->QV_SIZES;
BENCHMARK(BM_ClassBatch<Strategy::PerThread>)->QV_SIZES;
BENCHMARK(BM_ClassBatch<Strategy::Carved>)->QV_SIZES;
BENCHMARK(BM_MallocBatch)->QV_SIZES;
// Four threads run the loop at once, at 48 bytes only.
BENCHMARK(BM_ClassPair<Strategy::Shared>)->Arg(48)->Threads(4);
BENCHMARK(BM_MallocPair)->Arg(48)->Threads(4);

}  // namespace
