/*
 * Turns doclists, per-row token counts and table totals into varint bytes and back. Doclist rowids
 * and positions are stored as deltas, so encoder and decoders must run through entries in the same
 * order from the same starting value, 0. Reading has two paths: strict passes over raw pointers,
 * which give up at a varint that runs out or a count past its bound, and the tolerant `walk`,
 * which carries on with zeros and stops only at a bound. The rowid queries try the strict pass
 * first and fall back to `walk`, so damaged bytes still give what can be read.
 */
#include "ext/fts5/doclist.h"

#include <algorithm>
#include <limits>

#include "base/varint.h"
#include "ext/fts5/doclist_reader.h"

namespace qv::vtab::fts5::index {

namespace {

// The varint at `p`, moving past it; one running past the end reads as 0 and
// moves `p` to the end.
std::uint64_t read(ByteSpan bytes, std::size_t& p) {
  if (p < bytes.size() && bytes[p] < 0x80) return bytes[p++];
  auto decoded = varint::decode(bytes.subspan(std::min(p, bytes.size())));
  if (!decoded) {
    p = bytes.size();
    return 0;
  }
  p += decoded->length;
  return decoded->value;
}

struct Walk {
  bool complete = true;  // reached the end without meeting a bound
  std::int64_t last = 0;
  std::size_t entries = 0;
};

// Decodes entries, handing each to `take` when it is not null.
Walk walk(ByteSpan bytes, std::vector<DoclistEntry>* take, std::vector<std::int64_t>* rowids = nullptr) {
  Walk w;
  std::size_t p = 0;
  // Unsigned, so that the sum may wrap: a first rowid of -5 is stored as the delta 2^64 - 5, and a
  // following delta of 8 brings the sum round to 3.
  std::uint64_t rowid = 0;
  while (p < bytes.size()) {
    rowid += read(bytes, p);
    const std::uint64_t columns = read(bytes, p);
    // The entry being read is dropped here, while those already handed over stay; `last` and
    // `entries` describe only the finished ones.
    if (columns > kMaxColumnBlocks) return {false, w.last, w.entries};
    DoclistEntry entry;
    entry.rowid = static_cast<std::int64_t>(rowid);
    if (take != nullptr) entry.hits.reserve(static_cast<std::size_t>(columns));
    for (std::uint64_t c = 0; c < columns; ++c) {
      ColumnHits block;
      block.column = read(bytes, p);
      const std::uint64_t count = read(bytes, p);
      if (count > kMaxPositions) return {false, w.last, w.entries};
      // The capacity is capped because `count` is only a claim: a few bytes can declare millions
      // of positions.
      if (take != nullptr) block.positions.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kReservedPositions)));
      std::uint32_t position = 0;
      for (std::uint64_t k = 0; k < count; ++k) {
        // Positions declared past the end of the bytes are not produced, so
        // a few damaged bytes cannot make the decoder spin through millions.
        if (p >= bytes.size() && k > 0) break;
        // The first position is read even with no bytes left, so 05 01 00 03 (rowid 5, one block,
        // column 0, three positions declared) gives the single position 0.
        position += static_cast<std::uint32_t>(read(bytes, p));
        if (take != nullptr) block.positions.push_back(position);
      }
      if (take != nullptr) entry.hits.push_back(std::move(block));
    }
    w.last = entry.rowid;
    ++w.entries;
    if (rowids != nullptr) rowids->push_back(entry.rowid);
    if (take != nullptr) take->push_back(std::move(entry));
  }
  return w;
}

// A varint, the one-byte ones (most deltas, columns and counts) pushed directly.
inline void put(ByteVec& out, std::uint64_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else {
    varint::append(out, value);
  }
}

// Writes an entry's body: the block count, then for each block its column, position count and
// position deltas. Positions 3, 7, 12 become 3, 4, 5. With no hits the body is the one zero byte
// that counts as a delete marker.
void append_hits(ByteVec& out, std::span<const ColumnHits> hits) {
  put(out, hits.size());
  for (const ColumnHits& block : hits) {
    put(out, block.column);
    put(out, block.positions.size());
    std::uint32_t previous = 0;
    for (std::uint32_t position : block.positions) {
      put(out, static_cast<std::uint32_t>(position - previous));
      previous = position;
    }
  }
}

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

// Caps before the cast, since a value above 2^63 - 1 would turn negative.
std::int64_t clamp_count(std::uint64_t v) { return v > static_cast<std::uint64_t>(kLargest) ? kLargest : static_cast<std::int64_t>(v); }

}  // namespace

std::vector<DoclistEntry> decode_doclist(ByteSpan bytes) {
  std::vector<DoclistEntry> entries;
  walk(bytes, &entries);
  return entries;
}

void append_entry(ByteVec& out, std::int64_t previous, std::int64_t rowid, std::span<const ColumnHits> hits) {
  // Subtracting as unsigned keeps the delta defined for negative or distant rowids; the decoders
  // undo it by adding with the same wrap.
  put(out, static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(previous));
  append_hits(out, hits);
}

// Rowid 5 with positions 3 and 7 in column 0, then rowid 9 without hits, encode as 05 01 00 02 03
// 04, then 04 00.
ByteVec encode_doclist(std::span<const DoclistEntry> entries) {
  ByteVec out;
  std::int64_t previous = 0;
  for (const DoclistEntry& entry : entries) {
    append_entry(out, previous, entry.rowid, entry.hits);
    previous = entry.rowid;
  }
  return out;
}

namespace {

// The last rowid of a doclist whose every varint reads, each rowid added to
// `rowids` when given and `marker` set when an entry is a delete marker (its
// body one zero byte); none for damaged or bounded bytes (with `rowids` then
// unfinished), which the full walk then reads.
std::optional<std::optional<std::int64_t>> quick_walk(ByteSpan bytes, std::vector<std::int64_t>* rowids,
                                                      bool* marker = nullptr) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  std::uint64_t rowid = 0;
  std::uint64_t v = 0;
  bool any = false;
  while (p < end) {
    if (!read_varint(p, end, v)) return std::nullopt;
    rowid += v;
    // Peeks at the block count without moving past it; the read below still has to consume it.
    if (marker != nullptr && p < end && *p == 0) *marker = true;
    std::uint64_t columns = 0;
    if (!read_varint(p, end, columns) || columns > kMaxColumnBlocks) return std::nullopt;
    for (std::uint64_t c = 0; c < columns; ++c) {
      std::uint64_t count = 0;
      // `v` is reused for the column number, which is not needed here; the rowid delta it held is
      // already added.
      if (!read_varint(p, end, v) || !read_varint(p, end, count) || count > kMaxPositions) return std::nullopt;
      if (!skip_varints(p, end, count)) return std::nullopt;
    }
    any = true;
    if (rowids != nullptr) rowids->push_back(static_cast<std::int64_t>(rowid));
  }
  // The outer optional tells whether the bytes could be read, the inner one whether there was an
  // entry, so empty bytes succeed with no rowid.
  if (!any) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(static_cast<std::int64_t>(rowid));
}

}  // namespace

DoclistEnd doclist_end(ByteSpan bytes) {
  DoclistEnd out;
  if (auto quick = quick_walk(bytes, nullptr, &out.marker)) {
    out.last = *quick;
    return out;
  }
  // The quick pass may have set the marker before it met the damage.
  out.marker = false;
  out.last = last_rowid(bytes);
  std::vector<RawEntry> entries;
  if (raw_entries(bytes, entries)) {
    for (const RawEntry& e : entries) out.marker = out.marker || (e.body_end == e.body_start + 1 && bytes[e.body_start] == 0);
  }
  return out;
}

std::optional<std::int64_t> last_rowid(ByteSpan bytes) {
  if (auto quick = quick_walk(bytes, nullptr)) return *quick;
  // A truncated list still has a last rowid, because `walk` reads missing varints as 0 and stays
  // complete; only a bound or empty bytes give none.
  const Walk w = walk(bytes, nullptr);
  if (!w.complete || w.entries == 0) return std::nullopt;
  return w.last;
}

std::vector<std::uint64_t> decode_sizes(ByteSpan blob, std::size_t count) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(count);
  std::size_t p = 0;
  for (std::size_t i = 0; i < count; ++i) sizes.push_back(read(blob, p));
  return sizes;
}

// The number of counts is not stored, so the reader has to pass it to `decode_sizes`.
ByteVec encode_sizes(std::span<const std::uint64_t> counts) {
  ByteVec out;
  for (std::uint64_t c : counts) varint::append(out, c);
  return out;
}

Totals empty_totals(std::size_t columns) { return Totals{std::vector<std::int64_t>(columns, 0), 0}; }

Totals decode_totals(ByteSpan blob) {
  Totals t;
  std::size_t p = 0;
  t.rows = clamp_count(read(blob, p));
  // Capped before the reserve and the loop, as the stored number may be anything.
  const std::uint64_t n = std::min(read(blob, p), kMaxTotalsColumns);
  t.column_tokens.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) t.column_tokens.push_back(clamp_count(read(blob, p)));
  return t;
}

// Values must not be negative: -1 would be written as 2^64 - 1 and read back as 2^63 - 1.
ByteVec encode_totals(const Totals& totals) {
  ByteVec out;
  varint::append(out, static_cast<std::uint64_t>(totals.rows));
  varint::append(out, totals.column_tokens.size());
  for (std::int64_t c : totals.column_tokens) varint::append(out, static_cast<std::uint64_t>(c));
  return out;
}

std::int64_t add_count(std::int64_t total, std::int64_t delta) {
  // Compares against the room left, since adding first could overflow.
  if (delta >= 0) return total > kLargest - delta ? kLargest : total + delta;
  return total + delta < 0 ? 0 : total + delta;
}

void read_clean_body(ByteSpan body, std::vector<BodyBlock>& blocks, std::vector<std::uint32_t>& positions) {
  const std::uint8_t* p = body.data();
  const std::uint8_t* const end = p + body.size();
  std::uint64_t columns = 0;
  if (!read_varint(p, end, columns)) return;
  for (std::uint64_t c = 0; c < columns; ++c) {
    BodyBlock block;
    std::uint64_t count = 0;
    if (!read_varint(p, end, block.column) || !read_varint(p, end, count)) return;
    // Offsets count from the start of the shared vector, which is not cleared here. For the body
    // 01 00 02 03 04 and an empty vector, the block spans 0 to 2 over positions 3 and 7.
    block.begin = positions.size();
    std::uint32_t position = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
      std::uint64_t delta = 0;
      if (!read_varint(p, end, delta)) break;
      position += static_cast<std::uint32_t>(delta);
      positions.push_back(position);
    }
    block.end = positions.size();
    blocks.push_back(block);
  }
}

std::vector<std::int64_t> doclist_rowids(ByteSpan bytes) {
  std::vector<std::int64_t> out;
  if (quick_walk(bytes, &out)) return out;
  // A failed quick pass leaves the rowids it reached, which the full walk would add again.
  out.clear();
  walk(bytes, nullptr, &out);
  return out;
}

// For 05 01 00 02 03 04 04 00 it gives rowid 5 with body 1 to 6 and rowid 9 with body 7 to 8.
// Entries are appended, so the caller clears `out` before reusing it.
bool raw_entries(ByteSpan bytes, std::vector<RawEntry>& out) {
  const std::uint8_t* const begin = bytes.data();
  const std::uint8_t* const end = begin + bytes.size();
  const std::uint8_t* cursor = begin;
  std::size_t p = 0;
  const auto next = [&](std::uint64_t& value) {
    const bool ok = read_varint(cursor, end, value);
    p = static_cast<std::size_t>(cursor - begin);
    return ok;
  };
  std::uint64_t rowid = 0;
  while (p < bytes.size()) {
    std::uint64_t delta = 0;
    if (!next(delta)) return false;
    rowid += delta;
    const std::size_t body = p;
    std::uint64_t columns = 0;
    if (!next(columns) || columns > kMaxColumnBlocks) return false;
    for (std::uint64_t c = 0; c < columns; ++c) {
      std::uint64_t column = 0;
      std::uint64_t count = 0;
      if (!next(column) || !next(count) || count > kMaxPositions) return false;
      if (!skip_varints(cursor, end, count)) return false;
      // `skip_varints` moves only `cursor`; `p` must catch up, since it ends the body and drives
      // the outer loop.
      p = static_cast<std::size_t>(cursor - begin);
    }
    out.push_back({static_cast<std::int64_t>(rowid), body, p});
  }
  return true;
}

}  // namespace qv::vtab::fts5::index
