#pragma once
// Binary JSON (JSONB) in SQLite's published format: each element is a header
// (type in the low nibble, size code in the high nibble, then 0, 1, 2, 4 or 8
// big-endian size bytes) followed by its payload.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "scalar/json/node.h"

namespace qv::json::binary {

inline constexpr int kMaxDepth = 1000;

struct Header {
  std::size_t header_size = 0;
  std::uint64_t payload_size = 0;
  std::uint8_t type = 0;
};

struct Decoded {
  Node node;
  std::size_t end = 0;  // the position just past the element
};

// Appends the smallest header for the type and payload size.
void write_header(ByteVec& out, std::uint8_t type, std::uint64_t payload_size);
void encode(const Node& node, ByteVec& out);
ByteVec to_blob(const Node& node);

// The header at `position`; "malformed JSON" when it or its payload does not fit.
Result<Header> read_header(ByteSpan bytes, std::size_t position);
// A cheap look at the first header only.
bool might_be_binary(ByteSpan bytes);
bool is_valid(ByteSpan bytes);
// The whole blob as a document.
Result<Document> from_blob(ByteSpan bytes);
// One element, its nodes and texts copied into the arena.
Result<Decoded> decode(Arena& arena, ByteSpan bytes, std::size_t position, int depth);

}  // namespace qv::json::binary
