#pragma once
// A page of a segment: the dictionary row that holds a run of a segment's
// terms and their doclists, keyed by (segment id, the run's last term), so
// that the first row at or above (segment id, t) is the one that can hold t.
// A flush or merge writes a few rows of pages instead of a row per term.
//
// The blob: a varint count of entries, then per entry, in term order, the
// varint length of the prefix it shares with the entry before, the varint
// length and bytes of the rest of its term, and the varint length and bytes
// of its doclist.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace qv::vtab::fts5::index {

// The bytes a page grows to before the next entry starts another (a longer
// doclist fills a page by itself): a page with its headers stays within
// one 8 KiB page of the store, which holds a value that size out of line
// in a page of its own (smaller pages left most of theirs empty).
inline constexpr std::size_t kPageTarget = 7900;

struct PageEntry {
  std::string term;
  ByteVec doclist;
  friend bool operator==(const PageEntry&, const PageEntry&) = default;
};

// An entry whose doclist lies in bytes kept elsewhere (a page read, or a
// merge's result), for reading and writing pages without copying doclists.
struct PageEntryRef {
  std::string_view term;
  ByteSpan doclist;
};
// A page entry as read: its term rebuilt, its doclist within the page's bytes.
struct PageSpan {
  std::string term;
  ByteSpan doclist;
};

ByteVec encode_page(std::span<const PageEntryRef> entries);
// The entries of a page; none when its bytes do not read to their end.
std::optional<std::vector<PageEntry>> decode_page(ByteSpan page);
// As decode_page, the doclists left where they lie in `page`.
std::optional<std::vector<PageSpan>> decode_page_spans(ByteSpan page);
// The doclist of `term` in the page; none when the page does not hold it
// or cannot be read.
std::optional<ByteVec> find_in_page(ByteSpan page, std::string_view term);

// Splits sorted entries into pages: each a run of entries and its bytes.
struct Page {
  std::string last_term;
  ByteVec bytes;
};
std::vector<Page> pages_of(std::span<const PageEntryRef> entries);
std::vector<Page> pages_of(std::span<const PageEntry> entries);

}  // namespace qv::vtab::fts5::index
