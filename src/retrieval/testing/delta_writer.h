#pragma once
// Writes segment deltas in the byte form the hybrid search table stores, for
// tests that replay recorded changes on another copy of an index.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "retrieval/persist/segment_delta.h"

namespace qv::retrieval::testing {

// The header (kind 7), part 1, one part 2 per batch, part 3, part 4 when a
// lexical recording is given, part 5 when totals are given.
std::vector<std::uint8_t> write_segment_delta(std::uint64_t base, const std::vector<persist::DeltaBatch>& batches,
                                              const persist::GraphRecording& graph,
                                              const std::optional<bm25::LexicalRecording>& lexical,
                                              std::optional<std::pair<std::uint64_t, std::uint64_t>> totals);

// The graph part of an index's recording: entry, layer count, the levels
// of the nodes from `first_new_node` on, and the drained touched lists.
persist::GraphRecording graph_recording(index::Index& index, std::size_t first_new_node);

// Appends one part: kind, u64 length, body.
void append_part(std::vector<std::uint8_t>& out, std::uint8_t kind, const std::vector<std::uint8_t>& body);

}  // namespace qv::retrieval::testing
