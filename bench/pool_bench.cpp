// Buffer-pool figures: the hit path (fetch and read of a resident page), the
// miss path with eviction, and the flush of N dirty pages.

#include <benchmark/benchmark.h>

#include "pool/page.h"
#include "pool/pool.h"
#include "vfs/memory.h"

namespace {

using namespace qv;
using namespace qv::pool;

// Builds a pool over an in-memory file and times three uses of it, each benchmark picking the
// frame and page counts that force the path it measures. Page numbers start at 2 throughout, and
// the page count given to make_pool is an exclusive upper bound.
constexpr std::uint64_t kPage = 8192;

std::unique_ptr<Pool> make_pool(std::uint64_t frames, std::uint64_t pages) {
  auto vfs = MemoryVfs::create();
  OpenOptions o;
  o.create = true;
  auto file = vfs->open(DbPath::from("bench"), o).value();
  ByteVec image(kPage, 0x5A);
  (void)page::write_common(image, PageKind::Leaf, 0, 1);
  for (std::uint64_t p = 2; p < pages; ++p) {
    (void)page::checksum_page(image);
    (void)file->write_all_at(p * kPage, image);
  }
  (void)file->lock(LockLevel::Shared);
  return Pool::make(std::move(file), kPage, frames, pages).value();
}

void BM_HitFetchAndRead(benchmark::State& state) {
  auto pool = make_pool(64, 34);
  // Warms the pool: pages 2 to 33 are 32 pages for 64 frames, so the timed fetches find them
  // resident.
  for (std::uint64_t p = 2; p < 34; ++p) (void)pool->resolve(p);
  std::uint64_t page = 2;
  for (auto _ : state) {
    auto guard = pool->fetch(page);
    benchmark::DoNotOptimize(guard->bytes()[100]);
    page = page == 33 ? 2 : page + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HitFetchAndRead);

void BM_MissWithEviction(benchmark::State& state) {
  // Pages 2 to 257 take turns in 16 frames. At most 16 of the 256 can be resident, so the great
  // majority of resolves must read their page.
  auto pool = make_pool(16, 258);
  std::uint64_t page = 2;
  for (auto _ : state) {
    auto frame = pool->resolve(page);
    benchmark::DoNotOptimize(frame);
    page = page == 257 ? 2 : page + 1;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_MissWithEviction);

void BM_FlushDirtyPages(benchmark::State& state) {
  std::uint64_t n = static_cast<std::uint64_t>(state.range(0));
  // Eight frames more than the n pages, so dirtying them need not evict one before the flush.
  auto pool = make_pool(n + 8, n + 2);
  std::uint64_t lsn = 1;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::uint64_t p = 2; p < n + 2; ++p)
      (void)pool->modify_page(p, lsn, [](MutByteSpan bytes) -> Result<void> {
        // Flipping a bit changes the page in every round.
        bytes[64] ^= 1;
        return {};
      });
    ++lsn;
    state.ResumeTiming();
    benchmark::DoNotOptimize(pool->flush());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FlushDirtyPages)->Arg(64)->Arg(1024);

}  // namespace
