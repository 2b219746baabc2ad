/*
 * Finds the k nearest chunks by scoring every admitted candidate, with no approximate index in
 * between. search picks the route: resident vectors and searches limited to sources go through
 * scan one vector at a time, and the rest is read in blocks. Each route folds its candidates into
 * a TopK; in parallel runs the partial ones are joined by merged before finish gives the hits. A
 * chunk id doubles as the position of its vector.
 */
#include "retrieval/flat/search.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>

#include "retrieval/flat/top_k.h"

namespace qv::retrieval::flat {

namespace {

using vectors::VectorHit;

// The candidate scan of search_each, scoring each admitted candidate with `score`.
template <class Score>
std::vector<VectorHit> scan(const store::Store& store, const filter::CompiledFilter& filter, std::size_t k,
                            const Score& score) {
  if (k == 0 || filter.matches_nothing) return {};
  if (auto lists = filter.candidate_chunks(store)) {
    std::size_t total = 0;
    // Counts candidates before filtering, which is an upper bound for the hits and decides between
    // the serial and the parallel path.
    for (const auto& l : *lists) total += l.size();
    // Takes the accumulator and returns it, so the serial path and the TBB ranges run the same
    // code.
    auto fold = [&](std::size_t from, std::size_t to, TopK acc) {
      for (std::size_t s = from; s < to; ++s) {
        for (std::uint32_t chunk : (*lists)[s]) {
          if (filter.passes(chunk, store)) acc.push(chunk, score(chunk));
        }
      }
      return acc;
    };
    if (total <= kSerialCandidates) return fold(0, lists->size(), TopK(k, total)).finish();
    // Ranges are split between sources, not inside one, so the chunks of a single source stay on
    // one thread. The empty TopK is TBB's identity value, from which split-off parts start.
    TopK all = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, lists->size(), 1), TopK(k, total),
        [&](const tbb::blocked_range<std::size_t>& r, TopK acc) { return fold(r.begin(), r.end(), std::move(acc)); },
        [](TopK a, TopK b) { return std::move(a).merged(std::move(b)); });
    return std::move(all).finish();
  }
  const std::size_t n = store.chunk_count();
  const bool everything = filter.matches_everything;
  auto fold = [&](std::size_t from, std::size_t to, TopK acc) {
    for (std::size_t i = from; i < to; ++i) {
      const auto chunk = static_cast<std::uint32_t>(i);
      // matches_everything saves the document lookup in passes for each chunk.
      if (everything || filter.passes(chunk, store)) acc.push(chunk, score(chunk));
    }
    return acc;
  };
  if (n <= kSerialCandidates) return fold(0, n, TopK(k, n)).finish();
  TopK all = tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, n, 1), TopK(k, n),
      [&](const tbb::blocked_range<std::size_t>& r, TopK acc) { return fold(r.begin(), r.end(), std::move(acc)); },
      [](TopK a, TopK b) { return std::move(a).merged(std::move(b)); });
  return std::move(all).finish();
}

}  // namespace

std::vector<VectorHit> search_each(const vectors::VectorSet& vectors, const store::Store& store,
                                   const filter::CompiledFilter& filter, std::span<const float> query, std::size_t k) {
  return scan(store, filter, k, [&](std::uint32_t chunk) { return vectors.distance_to(chunk, query); });
}

std::vector<VectorHit> search_quantized(const quantize::QuantizedSet& quantized, const store::Store& store,
                                        const filter::CompiledFilter& filter, std::span<const float> query,
                                        std::size_t k) {
  return scan(store, filter, k, [&](std::uint32_t chunk) { return quantized.distance_to(chunk, query); });
}

std::vector<VectorHit> search(const vectors::VectorSet& vectors, const store::Store& store,
                              const filter::CompiledFilter& filter, std::span<const float> query, std::size_t k) {
  if (vectors.is_resident()) return search_each(vectors, store, filter, query, k);
  // The lists of the named sources lead straight to their chunks, while the block route reads
  // vectors whether admitted or not.
  if (filter.sources && !filter.sources->empty()) return search_each(vectors, store, filter, query, k);
  if (k == 0 || filter.matches_nothing) return {};
  // Bounded by both counts, as a chunk id indexes the vectors and the store alike.
  const std::size_t n = std::min(vectors.count(), store.chunk_count());
  if (n == 0) return {};
  const std::size_t width = vectors.width();
  // Rounds up: 2 * kBlockVectors + 1 chunks make three blocks, the last with a single vector.
  const std::size_t blocks = (n + kBlockVectors - 1) / kBlockVectors;
  // One buffer per thread, built at its first local() call and reused for later ranges, so blocks
  // need no allocation of their own.
  tbb::enumerable_thread_specific<std::vector<float>> buffers([&] { return std::vector<float>(kBlockVectors * width); });
  auto fold = [&](std::size_t from, std::size_t to, TopK acc) {
    std::vector<float>& buf = buffers.local();
    for (std::size_t b = from; b < to; ++b) {
      const std::size_t first = b * kBlockVectors;
      const std::size_t want = std::min(kBlockVectors, n - first);
      std::size_t have = 0;
      // A block reaching from the file's vectors into the appended ones takes two reads.
      while (have < want) {
        // The room left is passed in floats, but the result counts vectors: got advances have, and
        // the next read starts where this one stopped.
        const std::size_t got =
            vectors.read_block(first + have, buf.data() + have * width, (want - have) * width);
        if (got == 0) break;
        have += got;
      }
      for (std::size_t j = 0; j < have; ++j) {
        const auto chunk = static_cast<std::uint32_t>(first + j);
        // The vector is already read at this point, so a rejected chunk saves only the distance
        // computation.
        if (!filter.matches_everything && !filter.passes(chunk, store)) continue;
        acc.push(chunk, distance::metric_distance(vectors.metric(), {buf.data() + j * width, width}, query));
      }
    }
    return acc;
  };
  TopK all = tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, blocks, 1), TopK(k, n),
      [&](const tbb::blocked_range<std::size_t>& r, TopK acc) { return fold(r.begin(), r.end(), std::move(acc)); },
      [](TopK a, TopK b) { return std::move(a).merged(std::move(b)); });
  return std::move(all).finish();
}

}  // namespace qv::retrieval::flat
