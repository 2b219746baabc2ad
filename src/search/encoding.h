#pragma once
// How a search-table row becomes shadow-table values and back, how a SQL value
// becomes a vector, the digest the change log keeps of every written row, and
// the byte layouts of the lists kept in the state table (the segment manifest,
// the pending merges and the generation directory). Every integer of the
// lists is 64-bit little-endian; 32-bit signed fields are sign-extended when
// written and cut to their low 32 bits when read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "value/value.h"

namespace qv::search {

// The level of the one segment that stands for a table without a manifest.
inline constexpr std::int32_t kBaseLevel = 2147483647;

struct Row {
  std::vector<std::string> columns;
  std::vector<float> vector;

  // FNV-1a over each column's length and bytes, the component count and the
  // components' bit patterns.
  std::uint64_t digest() const;
  friend bool operator==(const Row&, const Row&) = default;
};

struct Segment {
  std::uint64_t generation = 0;
  std::int32_t level = 0;
  std::uint64_t from_seq = 0;
  std::uint64_t to_seq = 0;
  std::uint64_t chunks = 0;
  std::vector<std::uint64_t> dead_ids;
  friend bool operator==(const Segment&, const Segment&) = default;
};

struct MergeState {
  std::int32_t level = 0;
  std::int32_t target_level = 0;
  std::uint64_t next_input = 0;
  std::uint64_t accumulator = 0;
  std::vector<Segment> inputs;
  friend bool operator==(const MergeState&, const MergeState&) = default;
};

struct GenerationEntry {
  std::uint64_t generation = 0;
  std::uint64_t first_id = 0;
  std::uint64_t count = 0;
  friend bool operator==(const GenerationEntry&, const GenerationEntry&) = default;
};

struct DeltaEntry {
  std::uint64_t seq = 0;
  std::uint64_t commit_seq = 0;
  std::uint64_t id = 0;
  std::uint64_t digest = 0;
  bool deleted = false;
  friend bool operator==(const DeltaEntry&, const DeltaEntry&) = default;
};

// The text of a value as a content column; none for NULL.
std::optional<std::string> value_text(const Value& value);
// The shortest decimal that reads back as the same double, positional.
std::string real_text(double value);

// The row for an INSERT or UPDATE from the values starting at the first
// declared column: n column texts and the hidden vector column at n + 2.
Result<Row> row_from_values(std::span<const Value> values, std::size_t n, std::size_t width);

namespace store {

// A "%_content" row (the id first) with n columns; never fails.
Row decode_row(std::span<const Value> values, std::size_t n);
// NULL for an empty vector, else the little-endian floats as a BLOB.
Result<Value> encode_vector(std::span<const float> vector);
std::vector<float> decode_vector(ByteSpan bytes);
// The vector of a SQL value checked against the table's width.
Result<std::vector<float>> vector_of(const Value& value, std::size_t width);

ByteVec encode_segments(const std::vector<Segment>& segments);
Result<std::vector<Segment>> decode_segments(ByteSpan bytes);
ByteVec encode_merge_state(const MergeState& state);
Result<MergeState> decode_merge_state(ByteSpan bytes);
ByteVec encode_merge_states(const std::vector<MergeState>& states);
Result<std::vector<MergeState>> decode_merge_states(ByteSpan bytes);

}  // namespace store

ByteVec encode_generation_directory(const std::vector<GenerationEntry>& entries);
std::vector<GenerationEntry> decode_generation_directory(ByteSpan bytes);

// The 8 bytes at the cursor as a little-endian integer, the cursor moved past
// them; fewer than 8 left fails with code 1 and the sentence.
Result<std::uint64_t> read_u64_at(ByteSpan bytes, std::size_t& cursor, std::string_view sentence);

}  // namespace qv::search
