#pragma once
// Segment deltas written in the byte form parse_segment_delta reads: the
// header of kind SegmentDelta, then parts, each a u8 kind, a u64 body length
// and the body. The hybrid search table stores its generations' deltas in
// this form, so the bytes written for given changes never vary.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "retrieval/bm25/bm25_index.h"
#include "retrieval/index/index.h"
#include "retrieval/persist/segment_delta.h"

namespace qv::retrieval::persist {

// Appends the header, a Base part, one PutBatch part a batch, a Graph part,
// a Lexical part when a lexical recording is given and a Totals part when
// totals (chunks, documents) are given.
void write_segment_delta(std::vector<std::uint8_t>& buffer, std::uint64_t base, const std::vector<DeltaBatch>& batches,
                         const GraphRecording& graph, const std::optional<bm25::LexicalRecording>& lexical,
                         std::optional<std::pair<std::uint64_t, std::uint64_t>> totals);

// Appends one part: its kind, the u64 length of its body, the body.
void append_delta_part(std::vector<std::uint8_t>& out, DeltaPart kind, std::span<const std::uint8_t> body);

// The graph changes an index recorded since it held `first_new_node` nodes,
// with the graph's entry point and layer count after them (the recording is
// drained).
GraphRecording graph_recording(index::Index& index, std::size_t first_new_node);

}  // namespace qv::retrieval::persist
