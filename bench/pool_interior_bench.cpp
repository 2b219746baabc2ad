// Child search in interior pages: the interpolating search against a plain
// bisection over the same page, for keys spread evenly and keys that share a
// long prefix (where interpolation gains nothing); and a separator added at
// the end of an 8 KiB page of 8-byte keys (a sequential split's parent), by
// the in-place insert against a rebuild from every key.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "pool/interior.h"

using namespace qv;
using namespace qv::pool;

namespace {

struct Fixture {
  std::vector<ByteVec> separators;
  std::vector<ByteVec> probes;
  ByteVec image;
};

Fixture make(std::size_t count, std::size_t shared_prefix) {
  std::mt19937_64 rng(7);
  std::vector<ByteVec> keys;
  for (std::size_t i = 0; i < count * 2; ++i) {
    ByteVec k(shared_prefix, 'p');
    for (int j = 0; j < 8; ++j) k.push_back(static_cast<std::uint8_t>(rng()));
    keys.push_back(std::move(k));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Fixture f;
  for (std::size_t i = 0; i < keys.size(); i += 2) f.separators.push_back(keys[i]);
  f.probes = keys;
  std::shuffle(f.probes.begin(), f.probes.end(), rng);
  std::vector<ByteSpan> views(f.separators.begin(), f.separators.end());
  std::vector<std::uint64_t> children(views.size() + 1, 3);
  f.image = InteriorBuilder::make(65536, 1, 1).value().build(views, children).value();
  return f;
}

void BM_ChildFor(benchmark::State& state) {
  Fixture f = make(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  auto ref = InteriorRef::parse(f.image).value();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = ref.child_for(f.probes[i]);
    benchmark::DoNotOptimize(r);
    if (++i == f.probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainBisection(benchmark::State& state) {
  Fixture f = make(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  auto ref = InteriorRef::parse(f.image).value();
  std::size_t i = 0;
  for (auto _ : state) {
    const ByteVec& probe = f.probes[i];
    std::size_t lo = 0, hi = ref.count();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (interior::compare_keys(*ref.key(mid), probe) <= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    benchmark::DoNotOptimize(lo);
    if (++i == f.probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}


// The parent of a sequential split: `count` 8-byte separators in an 8 KiB
// page, a new largest separator added after the last child.
struct Parent {
  std::vector<ByteVec> separators;
  std::vector<std::uint64_t> children;
  ByteVec image;
  ByteVec added = ByteVec(8, 0xff);
};

Parent parent(std::size_t count) {
  Fixture f = make(count, 0);
  Parent p;
  p.separators = f.separators;
  for (std::size_t i = 0; i <= p.separators.size(); ++i) p.children.push_back(2 * (1000 + i) + 1);
  std::vector<ByteSpan> views(p.separators.begin(), p.separators.end());
  p.image = InteriorBuilder::make(8192, 1, 1).value().build(views, p.children).value();
  return p;
}

void BM_SeparatorInsertInPlace(benchmark::State& state) {
  const Parent p = parent(static_cast<std::size_t>(state.range(0)));
  const auto builder = InteriorBuilder::make(8192, 1, 1).value();
  for (auto _ : state) {
    auto image = builder.insert(p.image, p.separators.size(), p.added, 2 * 99 + 1);
    if (!image || !*image) state.SkipWithError("no room");
    benchmark::DoNotOptimize(image);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SeparatorInsertByRebuild(benchmark::State& state) {
  const Parent p = parent(static_cast<std::size_t>(state.range(0)));
  const auto builder = InteriorBuilder::make(8192, 1, 1).value();
  for (auto _ : state) {
    // As the rebuild does: every key and child read from the page, the new ones added, a fresh image built.
    auto ref = InteriorRef::parse(p.image).value();
    std::vector<ByteSpan> keys;
    std::vector<std::uint64_t> children;
    for (std::size_t i = 0; i < ref.count(); ++i) keys.push_back(*ref.key(i));
    for (std::size_t i = 0; i <= ref.count(); ++i) children.push_back(*ref.swip(i));
    keys.push_back(p.added);
    children.push_back(2 * 99 + 1);
    auto image = builder.build(keys, children);
    benchmark::DoNotOptimize(image);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// {separators, shared prefix bytes}
BENCHMARK(BM_ChildFor)->Args({16, 0})->Args({300, 0})->Args({2000, 0})->Args({300, 12});
BENCHMARK(BM_PlainBisection)->Args({16, 0})->Args({300, 0})->Args({2000, 0})->Args({300, 12});
// {separators}
BENCHMARK(BM_SeparatorInsertInPlace)->Arg(16)->Arg(300);
BENCHMARK(BM_SeparatorInsertByRebuild)->Arg(16)->Arg(300);
