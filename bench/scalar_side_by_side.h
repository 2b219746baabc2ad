#pragma once
// Ours and a reference run alternately, one batch each per round, so that a
// shared machine's load falls on both alike. Each side's best round gives its
// time per call; the counters hold both and their ratio (below 1: ours is
// faster). A reference measured as the difference of two runs (SQLite's
// function cost: the query with the call minus the query reading the bare
// column) passes its base run as `base`.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace qv::bench {

template <class Ours, class Reference, class Base>
void side_by_side(benchmark::State& state, double calls, Ours ours, Reference reference, Base base) {
  using Clock = std::chrono::steady_clock;
  double best_ours = 1e300, best_reference = 1e300, best_base = 1e300;
  auto timed = [](auto& run) {
    const auto t0 = Clock::now();
    run();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    best_ours = std::min(best_ours, timed(ours));
    best_reference = std::min(best_reference, timed(reference));
    best_base = std::min(best_base, timed(base));
  }
  const double ours_ns = best_ours / calls;
  const double reference_ns = (best_reference - best_base) / calls;
  state.counters["ours_ns"] = ours_ns;
  state.counters["ref_ns"] = reference_ns;
  state.counters["ratio"] = ours_ns / reference_ns;
}

template <class Ours, class Reference>
void side_by_side(benchmark::State& state, double calls, Ours ours, Reference reference) {
  side_by_side(state, calls, ours, reference, [] {});
}

}  // namespace qv::bench
