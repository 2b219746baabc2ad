#pragma once
// The byte forms of the full-text index: doclists (per term, the rows holding
// it and the token positions in each column), docsize counts (tokens per
// column of one row) and the totals record (rows and tokens per column of the
// whole table). Every integer is a SQLite varint; no blob has a header. The
// decoders never fail: a varint running past the end reads as 0, and
// declared counts past fixed bounds end the decoding, so damaged bytes cannot
// make them reserve much memory.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace qv::vtab::fts5::index {

// An entry's column block above this many columns ends the decoding.
inline constexpr std::uint64_t kMaxColumnBlocks = 4096;
// A column block above this many positions ends the decoding.
inline constexpr std::uint64_t kMaxPositions = 16'777'216;
// Room reserved for the positions of one block before reading them.
inline constexpr std::size_t kReservedPositions = 4096;
// A totals record keeps at most this many column totals.
inline constexpr std::uint64_t kMaxTotalsColumns = 1024;

// The positions of a term in one column of one row, ascending.
struct ColumnHits {
  std::uint64_t column = 0;
  std::vector<std::uint32_t> positions;
  friend bool operator==(const ColumnHits&, const ColumnHits&) = default;
};

struct DoclistEntry {
  std::int64_t rowid = 0;
  std::vector<ColumnHits> hits;
  friend bool operator==(const DoclistEntry&, const DoclistEntry&) = default;
};

std::vector<DoclistEntry> decode_doclist(ByteSpan bytes);
ByteVec encode_doclist(std::span<const DoclistEntry> entries);
// Appends one entry encoded after an entry of rowid `previous` (0 for the first).
void append_entry(ByteVec& out, std::int64_t previous, std::int64_t rowid, std::span<const ColumnHits> hits);
// The rowid of the last entry when the bytes decode to their end without
// meeting a bound; none for empty bytes or a decoding that stopped early.
std::optional<std::int64_t> last_rowid(ByteSpan bytes);
// Its last rowid as last_rowid gives it, and whether an entry is a delete
// marker (an entry whose body is one zero byte: no column blocks), in one
// reading of the bytes.
struct DoclistEnd {
  std::optional<std::int64_t> last;
  bool marker = false;
};
DoclistEnd doclist_end(ByteSpan bytes);
// One entry as bytes: its rowid and where the bytes after its rowid delta lie.
struct RawEntry {
  std::int64_t rowid = 0;
  std::size_t body_start = 0;
  std::size_t body_end = 0;
};
// The entries of a doclist whose every varint reads and no bound is met;
// false (with `out` unfinished) for any other.
bool raw_entries(ByteSpan bytes, std::vector<RawEntry>& out);

// One column block of an entry body: its column and where its positions lie
// in the positions `read_clean_body` appended to.
struct BodyBlock {
  std::uint64_t column = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};
// Reads the column blocks of one entry that `raw_entries` accepted (the bytes
// from `body_start` to `body_end`), appending each block and its positions.
void read_clean_body(ByteSpan body, std::vector<BodyBlock>& blocks, std::vector<std::uint32_t>& positions);

// The rowids of the entries, in stored order, as far as they decode.
std::vector<std::int64_t> doclist_rowids(ByteSpan bytes);

// Exactly `count` token counts; missing ones read as 0, extra bytes are ignored.
std::vector<std::uint64_t> decode_sizes(ByteSpan blob, std::size_t count);
ByteVec encode_sizes(std::span<const std::uint64_t> counts);

// The table's row count and per-column token totals, each kept between 0 and
// 2^63 - 1.
struct Totals {
  std::vector<std::int64_t> column_tokens;
  std::int64_t rows = 0;
  friend bool operator==(const Totals&, const Totals&) = default;
};

Totals empty_totals(std::size_t columns);
Totals decode_totals(ByteSpan blob);
ByteVec encode_totals(const Totals& totals);
// Saturating at 2^63 - 1 and stopping at 0.
std::int64_t add_count(std::int64_t total, std::int64_t delta);

}  // namespace qv::vtab::fts5::index
