#pragma once
// Segment deltas: the changes that turn a base segment's index into the next
// one (documents put and tombstoned, graph and lexical changes), read from
// their byte form with every count bounded and applied to an index.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "retrieval/bm25/bm25_index.h"
#include "retrieval/hnsw/graph.h"
#include "retrieval/index/index.h"
#include "retrieval/store/store.h"

namespace qv::retrieval::persist {

enum class DeltaPart : std::uint8_t { Base = 1, PutBatch = 2, Graph = 3, Lexical = 4, Totals = 5 };

// Counts above this are refused.
inline constexpr std::uint64_t kMaxDeltaCount = 100000000;

struct DeltaPut {
  store::NewChunk chunk;  // every field but the vector
  std::vector<float> vector;
};

struct DeltaBatch {
  std::vector<DeltaPut> puts;
  std::vector<std::pair<std::string, std::string>> tombstones;  // (source, external id)
};

struct GraphRecording {
  std::optional<std::uint32_t> entry;
  std::uint64_t layers = 0;  // the graph's layer count after the changes
  std::vector<std::uint8_t> levels;
  std::vector<hnsw::TouchedList> touched;
};

struct SegmentDelta {
  std::optional<std::uint64_t> base;
  std::vector<DeltaBatch> batches;
  GraphRecording graph;
  std::optional<bm25::LexicalRecording> lexical;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> totals;  // chunks, documents
};

Result<SegmentDelta> parse_segment_delta(std::span<const std::uint8_t> bytes);
// Applies the delta to the index; on failure the index is released.
Result<index::Index> apply_segment_delta(index::Index index, const SegmentDelta& delta);

}  // namespace qv::retrieval::persist
