#pragma once
// Segment deltas as byte vectors for tests that replay recorded changes on
// another copy of an index or hand the reader parts of their own making: a
// thin layer over the library's writer (persist/segment_delta_writer.h).

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "retrieval/persist/segment_delta.h"
#include "retrieval/persist/segment_delta_writer.h"

namespace qv::retrieval::testing {

using persist::graph_recording;

// The bytes write_segment_delta appends to an empty buffer.
std::vector<std::uint8_t> write_segment_delta(std::uint64_t base, const std::vector<persist::DeltaBatch>& batches,
                                              const persist::GraphRecording& graph,
                                              const std::optional<bm25::LexicalRecording>& lexical,
                                              std::optional<std::pair<std::uint64_t, std::uint64_t>> totals);

// Appends one part of any kind, those the reader refuses included.
void append_part(std::vector<std::uint8_t>& out, std::uint8_t kind, const std::vector<std::uint8_t>& body);

}  // namespace qv::retrieval::testing
