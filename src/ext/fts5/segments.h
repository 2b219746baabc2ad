#pragma once
// The segments of a full-text dictionary. Every flush writes the terms it
// holds into a segment of its own, so that a flush writes only what is new;
// a dictionary row's key is (segment id, term). A segment id carries the
// segment's age (a newer segment has a larger id) and, in its low bits, its
// merge level: a flush writes level 0, and merging the segments of a level
// writes one segment of the level above. A segment's rows are pages of
// terms (segment_page.h): each page's bytes are a `%_data` row of their
// own, and the dictionary row keyed (segment id, the page's last term)
// holds that row's id, so that the dictionary's rows stay small and a
// lookup reads the one page that can hold its term. The pages of each
// segment read or written are kept in the table's state.
//
// Between segments, a newer entry of a rowid replaces the older ones, and an
// entry without column blocks (a delete marker) removes them. A term held
// by one segment alone has no delete marker: a marker is written only over
// an entry of an older segment, and a merge that takes that segment takes
// every newer one too.
//
// Merging: when the newest segments of one level number `kMergeWidth`, they
// become one segment of the next level; `optimize` merges every segment into
// one. The levels' sizes grow geometrically, so the number of segments stays
// near kMergeWidth - 1 per level of a logarithmic count.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "ext/fts5/segment_page.h"
#include "ext/fts5/state.h"
#include "ext/shadow/shadow_store.h"
#include "ext/shadow/shadow_tables.h"

namespace qv::vtab::fts5::index {

// The low bits of a segment id that hold its level, and the bit above
// them that marks a segment of pages (segment_page.h); the rows of a
// segment without it (the one segment of an index written before segments)
// hold one term each, keyed by the term. The bits above hold the age.
inline constexpr int kLevelBits = 4;
inline constexpr std::int64_t kTopLevel = (std::int64_t{1} << kLevelBits) - 1;
inline constexpr std::int64_t kPackedBit = std::int64_t{1} << kLevelBits;
// Segments of one level merged at once.
inline constexpr std::size_t kMergeWidth = 4;

constexpr std::int64_t segment_level(std::int64_t id) { return id & kTopLevel; }
constexpr bool segment_packed(std::int64_t id) { return (id & kPackedBit) != 0; }
constexpr std::int64_t segment_age(std::int64_t id) { return id >> (kLevelBits + 1); }
constexpr std::int64_t segment_id(std::int64_t age, std::int64_t level) {
  return (age << (kLevelBits + 1)) | kPackedBit | level;
}

// The key of a term's dictionary row in a segment: (segment id, term as a blob).
Result<shadow::Row> dictionary_key(std::int64_t segment, std::string_view term);

// The page a dictionary row of a segment of pages names: the blob of the
// `%_data` row whose id it holds, or (as layout 3 wrote them) its own blob;
// none when there is no such blob.
Result<std::optional<ByteVec>> dictionary_page(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                               const shadow::Row& row);

// The ids of the dictionary's segments, oldest first (cached in the state).
Result<std::vector<std::int64_t>> segment_ids(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                              Fts5State& state);

// A delete marker: an entry of that rowid without column blocks, after an
// entry of rowid `previous`.
void append_delete_marker(ByteVec& out, std::int64_t previous, std::int64_t rowid);

// The doclists one term has in several segments (oldest first) as one: by
// rowid, a newer entry replacing older ones and delete markers removing
// them. `keep_markers` keeps the markers in the result (a merge that leaves
// older segments out).
ByteVec combine_segments(std::span<const ByteVec> oldest_first, bool keep_markers);

// The stored doclist of a term over every segment; none when no segment has
// a row for it.
Result<std::optional<ByteVec>> stored_doclist(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                              Fts5State& state, std::string_view term);

// The term's doclist in each segment that holds it, oldest first, as
// stored: combine_segments makes them the stored doclist.
Result<std::vector<ByteVec>> stored_doclists_by_segment(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                                        Fts5State& state, std::string_view term);

// The stored terms in byte order, each with its doclist in every segment
// that holds it, oldest first (none where a row's doclist cannot be read),
// and the keys' terms of pages that cannot be read.
struct StoredTerm {
  std::string term;
  std::vector<std::optional<ByteVec>> doclists;
};
struct StoredTerms {
  std::vector<StoredTerm> terms;
  std::vector<std::string> damaged_pages;
};
Result<StoredTerms> stored_terms(shadow::ShadowStore& store, const shadow::ShadowTables& shadow);

// The terms beginning with `prefix` and their doclists over every segment,
// in byte order.
Result<std::vector<std::pair<std::string, ByteVec>>> stored_prefix(shadow::ShadowStore& store,
                                                                   const shadow::ShadowTables& shadow,
                                                                   Fts5State& state, std::string_view prefix);

// Writes `terms` (sorted by term, their doclists as the new segment holds
// them) as a new level-0 segment, then merges as the policy above says.
Result<void> write_segment(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state,
                           std::span<const PageEntry> terms);

// Merges every segment into one (nothing when there is at most one).
Result<void> merge_all(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state);

}  // namespace qv::vtab::fts5::index
