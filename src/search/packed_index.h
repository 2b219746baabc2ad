#pragma once
// The two byte forms of a generation: a packed index (one committed retrieval
// index whole: configuration, store, vectors, graph and lexical index, each
// in a section of its own) and a segment delta (the changes that turn a base
// generation's index into the next one). Segment deltas are read and applied
// by the retrieval index itself.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "retrieval/index/index.h"
#include "retrieval/persist/header.h"
#include "retrieval/persist/segment_delta.h"

namespace qv::search {

// Section lengths above this are refused.
inline constexpr std::uint64_t kMaxSectionLength = std::uint64_t{1} << 36;

void write_index_header(std::vector<std::uint8_t>& buffer, retrieval::persist::SectionKind kind);
Result<void> write_packed_index(const retrieval::index::Index& index, std::vector<std::uint8_t>& buffer);
Result<retrieval::index::Index> read_packed_index(std::span<const std::uint8_t> bytes);

// The graph changes an index recorded since it held `first_new_node` nodes,
// with the graph's entry point and layer count after them (the recording is
// drained).
retrieval::persist::GraphRecording graph_recording(retrieval::index::Index& index, std::size_t first_new_node);

void write_segment_delta(std::vector<std::uint8_t>& buffer, std::uint64_t base,
                         const std::vector<retrieval::persist::DeltaBatch>& batches,
                         const retrieval::persist::GraphRecording& graph,
                         const std::optional<retrieval::bm25::LexicalRecording>& lexical,
                         std::optional<std::pair<std::uint64_t, std::uint64_t>> totals);

// Whether generation bytes hold a segment delta (more than 12 bytes, kind 7 at byte 12).
bool is_segment_delta(std::span<const std::uint8_t> bytes);

}  // namespace qv::search
