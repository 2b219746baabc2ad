#pragma once
// The two byte forms of a generation: a packed index (one committed retrieval
// index whole: configuration, store, vectors, graph and lexical index, each
// in a section of its own) and a segment delta (the changes that turn a base
// generation's index into the next one). Segment deltas are written, read and
// applied by the retrieval index itself.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "retrieval/index/index.h"
#include "retrieval/persist/header.h"
#include "retrieval/persist/segment_delta.h"
#include "retrieval/persist/segment_delta_writer.h"

namespace qv::search {

// Section lengths above this are refused.
inline constexpr std::uint64_t kMaxSectionLength = std::uint64_t{1} << 36;

void write_index_header(std::vector<std::uint8_t>& buffer, retrieval::persist::SectionKind kind);
Result<void> write_packed_index(const retrieval::index::Index& index, std::vector<std::uint8_t>& buffer);
// `room_for` vectors more fit in the vector set's buffer before it grows
// (for rows the caller is about to append).
Result<retrieval::index::Index> read_packed_index(std::span<const std::uint8_t> bytes, std::size_t room_for = 0);

// Segment deltas are written by the retrieval index's own writer.
using retrieval::persist::graph_recording;
using retrieval::persist::write_segment_delta;

// Whether generation bytes hold a segment delta (more than 12 bytes, kind 7 at byte 12).
bool is_segment_delta(std::span<const std::uint8_t> bytes);

}  // namespace qv::search
