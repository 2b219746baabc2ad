#pragma once
// The exhaustive vector search: every admitted chunk scored against the
// query, the k nearest kept. Scans of more than 4,096 candidates run in
// parallel on the work-stealing pool of the calling thread.

#include <cstddef>
#include <span>
#include <vector>

#include "retrieval/filter/filter.h"
#include "retrieval/quantize/quantized_set.h"
#include "retrieval/store/store.h"
#include "retrieval/vectors/vector_hit.h"
#include "retrieval/vectors/vector_set.h"

namespace qv::retrieval::flat {

// Candidates scanned on the calling thread at most.
inline constexpr std::size_t kSerialCandidates = 4096;
// Vectors read per block from a vectors file.
inline constexpr std::size_t kBlockVectors = 2730;

// The query has passed distance::check_query.
std::vector<vectors::VectorHit> search(const vectors::VectorSet& vectors, const store::Store& store,
                                       const filter::CompiledFilter& filter, std::span<const float> query,
                                       std::size_t k);
// The chunk-by-chunk scan (over the filter's sources when it names some).
std::vector<vectors::VectorHit> search_each(const vectors::VectorSet& vectors, const store::Store& store,
                                            const filter::CompiledFilter& filter, std::span<const float> query,
                                            std::size_t k);
// The same scan with the quantised distance.
std::vector<vectors::VectorHit> search_quantized(const quantize::QuantizedSet& quantized, const store::Store& store,
                                                 const filter::CompiledFilter& filter, std::span<const float> query,
                                                 std::size_t k);

}  // namespace qv::retrieval::flat
