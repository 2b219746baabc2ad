#include "ext/fts5/segments.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "base/varint.h"
#include "ext/fts5/doclist.h"
#include "ext/fts5/index.h"
#include "ext/fts5/layout.h"
#include "ext/fts5/segment_page.h"

namespace qv::vtab::fts5::index {
namespace {

ByteSpan span_of(std::string_view text) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The term of a dictionary row: its blob bytes, or a text's UTF-8; none for another value.
std::optional<std::string> row_term(const shadow::Row& row) {
  if (row.size() < 2) return std::nullopt;
  if (row[1].is_blob()) return std::string(row[1].bytes().view());
  if (row[1].is_text()) {
    const encoding::CowBytes utf8 = row[1].as_text().utf8_bytes();
    return std::string(reinterpret_cast<const char*>(utf8.span().data()), utf8.span().size());
  }
  return std::nullopt;
}

bool in_segment(const shadow::Row& row, std::int64_t segment) {
  return !row.empty() && row[0].is_integer() && row[0].as_integer() == segment;
}

inline void put_varint(ByteVec& out, std::uint64_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else {
    varint::append(out, value);
  }
}

std::optional<std::int64_t> first_rowid(ByteSpan doclist) {
  auto decoded = varint::decode(doclist);
  if (!decoded) return std::nullopt;
  return static_cast<std::int64_t>(decoded->value);
}

bool is_marker(ByteSpan from, const RawEntry& e) { return e.body_end == e.body_start + 1 && from[e.body_start] == 0; }

// The doclist without the delete markers of rowids `older` (sorted) does not
// hold: they cover nothing once the entries they covered are merged away.
// None when it has no marker to drop.
std::optional<ByteVec> without_idle_markers(ByteSpan doclist, const std::vector<std::int64_t>& older) {
  std::vector<RawEntry> entries;
  if (!raw_entries(doclist, entries)) return std::nullopt;
  const auto idle = [&](const RawEntry& e) {
    return is_marker(doclist, e) && !std::binary_search(older.begin(), older.end(), e.rowid);
  };
  if (std::none_of(entries.begin(), entries.end(), idle)) return std::nullopt;
  ByteVec out;
  out.reserve(doclist.size());
  std::int64_t previous = 0;
  for (const RawEntry& e : entries) {
    if (idle(e)) continue;
    put_varint(out, static_cast<std::uint64_t>(e.rowid) - static_cast<std::uint64_t>(previous));
    out.insert(out.end(), doclist.begin() + static_cast<std::ptrdiff_t>(e.body_start),
               doclist.begin() + static_cast<std::ptrdiff_t>(e.body_end));
    previous = e.rowid;
  }
  return out;
}

bool has_marker(ByteSpan doclist) {
  std::vector<RawEntry> entries;
  if (!raw_entries(doclist, entries)) return false;
  return std::any_of(entries.begin(), entries.end(), [&](const RawEntry& e) { return is_marker(doclist, e); });
}

// As combine_segments (of two lists or more), `markers` set when the result
// holds a delete marker.
ByteVec combine_noting_markers(std::span<const ByteSpan> oldest_first, bool keep_markers, bool& markers);

// The term's doclist over the given segments, markers dropped.
Result<std::optional<ByteVec>> doclist_over(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                            Fts5State& state, std::span<const std::int64_t> ids,
                                            std::string_view term);

// Every list's rowids above the one before's: the lists laid end to end
// (only the first delta of each changes), `markers` set when one holds a
// delete marker; none when they overlap.
std::optional<ByteVec> concatenated(std::span<const ByteSpan> lists, bool& markers) {
  std::vector<std::int64_t> firsts(lists.size(), 0);
  std::vector<std::int64_t> lasts(lists.size(), 0);
  std::optional<std::int64_t> last;
  std::size_t total = 0;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (lists[i].empty()) continue;
    const std::optional<std::int64_t> first = first_rowid(lists[i]);
    if (!first || (last && *first <= *last)) return std::nullopt;
    const DoclistEnd end = doclist_end(lists[i]);
    last = end.last;
    if (!last) return std::nullopt;
    markers = markers || end.marker;
    firsts[i] = *first;
    lasts[i] = *last;
    total += lists[i].size() + varint::kMaxLength;
  }
  ByteVec out;
  out.reserve(total);
  std::optional<std::int64_t> previous;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const ByteSpan list = lists[i];
    if (list.empty()) continue;
    if (!previous) {
      out.insert(out.end(), list.begin(), list.end());
    } else {
      const auto first = static_cast<std::uint64_t>(firsts[i]);
      put_varint(out, first - static_cast<std::uint64_t>(*previous));
      const std::size_t skip = varint::encoded_length(first);
      out.insert(out.end(), list.begin() + static_cast<std::ptrdiff_t>(skip), list.end());
    }
    previous = lasts[i];
  }
  return out;
}

// As combine_segments, through the decoded entries (for damaged doclists).
ByteVec combine_decoded(std::span<const ByteSpan> lists, bool keep_markers) {
  std::map<std::int64_t, DoclistEntry> by_rowid;
  for (const ByteSpan list : lists) {
    for (DoclistEntry& entry : decode_doclist(list)) by_rowid.insert_or_assign(entry.rowid, std::move(entry));
  }
  std::vector<DoclistEntry> out;
  out.reserve(by_rowid.size());
  for (auto& [rowid, entry] : by_rowid) {
    if (entry.hits.empty() && !keep_markers) continue;
    out.push_back(std::move(entry));
  }
  return encode_doclist(out);
}

Result<std::uint32_t> idx_root(const shadow::ShadowTables& shadow) { return shadow.root_id("idx"); }

void set_segments(Fts5State& state, std::vector<std::int64_t> ids) {
  std::lock_guard lock(state.mutex);
  std::erase_if(state.pages, [&](const auto& entry) { return std::find(ids.begin(), ids.end(), entry.first) == ids.end(); });
  state.segments = std::move(ids);
}

// The `%_data` row that holds page `n` of a segment: the segment id above
// the page number's bits (a segment of pages has the packed bit, so the row
// is never row 1 or 2); none past those widths, where the page stays in its
// dictionary row.
constexpr int kPageNumberBits = 24;
std::optional<std::int64_t> page_block(std::int64_t segment, std::size_t n) {
  if (!segment_packed(segment) || segment >= (std::int64_t{1} << (62 - kPageNumberBits)) ||
      n >= (std::size_t{1} << kPageNumberBits)) {
    return std::nullopt;
  }
  return (segment << kPageNumberBits) | static_cast<std::int64_t>(n);
}

ByteVec copy_of(ByteSpan bytes) { return ByteVec(bytes.begin(), bytes.end()); }

// The bytes of `%_data` row `block`; none when it holds no blob.
Result<std::optional<ByteVec>> block_bytes(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                           std::int64_t block) {
  QV_TRY(const std::uint32_t data, shadow.root_id("data"));
  QV_TRY(const std::optional<shadow::Row> row, store.read_row(data, block));
  if (!row || row->size() < 2 || !(*row)[1].is_blob()) return std::optional<ByteVec>{};
  return std::optional<ByteVec>(copy_of((*row)[1].bytes().span()));
}

// Writes one page: its bytes in `%_data` row `block` (or, without one, in
// the dictionary row) and the dictionary row (segment, last term) naming it.
Result<void> write_page(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, std::int64_t segment,
                        std::string_view last, ByteSpan bytes, std::optional<std::int64_t> block) {
  ++thread_build_stages().pages_written;
  QV_TRY(const std::uint32_t idx, idx_root(shadow));
  QV_TRY(shadow::Row row, dictionary_key(segment, last));
  // The store keeps its own copy of what it is given, so the page's bytes are lent.
  Value blob = Value::borrowed_blob(bytes);
  if (block) {
    QV_TRY(const std::uint32_t data, shadow.root_id("data"));
    QV_TRY_VOID(store.write_row(data, *block, shadow::Row{Value::null(), std::move(blob)}));
    row.push_back(Value::integer(*block));
  } else {
    row.push_back(std::move(blob));
  }
  return store.write_keyed(idx, 2, row);
}

// The segment's pages: as last read or written, else from its dictionary
// rows (small rows of terms and block ids, which one seek and a walk along
// them read; a page held in its row is read with it, once).
Result<std::shared_ptr<const SegmentPages>> pages_of_segment(shadow::ShadowStore& store, std::uint32_t idx,
                                                             Fts5State& state, std::int64_t segment) {
  {
    std::lock_guard lock(state.mutex);
    if (auto at = state.pages.find(segment); at != state.pages.end()) return at->second;
  }
  auto pages = std::make_shared<SegmentPages>();
  QV_TRY_VOID(store.scan_keyed_from(idx, shadow::Row{Value::integer(segment)}, [&](const shadow::Row& row) -> Result<bool> {
    if (!in_segment(row, segment)) return false;
    std::optional<std::string> last = row_term(row);
    if (!last) return true;
    const bool in_block = row.size() >= 3 && row[2].is_integer();
    pages->push_back(SegmentPage{std::move(*last), in_block ? std::optional(row[2].as_integer()) : std::nullopt});
    return true;
  }));
  std::shared_ptr<const SegmentPages> kept = std::move(pages);
  std::lock_guard lock(state.mutex);
  state.pages.insert_or_assign(segment, kept);
  return kept;
}

// The first page whose last term is at or above `term`: the one that can hold it.
std::size_t page_at_or_above(const SegmentPages& pages, std::string_view term) {
  const auto at = std::lower_bound(pages.begin(), pages.end(), term,
                                   [](const SegmentPage& p, std::string_view t) { return std::string_view(p.last) < t; });
  return static_cast<std::size_t>(at - pages.begin());
}

// The bytes of one page of a segment; none when its rows are gone or hold no page.
Result<std::optional<ByteVec>> page_content(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                            std::uint32_t idx, std::int64_t segment, const SegmentPage& page) {
  if (page.block) return block_bytes(store, shadow, *page.block);
  QV_TRY(const shadow::Row key, dictionary_key(segment, page.last));
  QV_TRY(const std::optional<shadow::Row> row, store.read_keyed(idx, key, 3));
  if (!row || row->size() < 3 || !(*row)[2].is_blob()) return std::optional<ByteVec>{};
  return std::optional<ByteVec>(copy_of((*row)[2].bytes().span()));
}

// One segment's doclist of a term; none when the segment does not hold it.
Result<std::optional<ByteVec>> doclist_in(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                          Fts5State& state, std::uint32_t idx, std::int64_t segment,
                                          std::string_view term) {
  if (!segment_packed(segment)) {
    QV_TRY(const shadow::Row key, dictionary_key(segment, term));
    QV_TRY(const std::optional<shadow::Row> row, store.read_keyed(idx, key, 3));
    if (!row) return std::optional<ByteVec>{};
    QV_TRY(ByteVec doclist, dictionary_doclist(store, shadow, term, *row));
    return std::optional<ByteVec>(std::move(doclist));
  }
  QV_TRY(const std::shared_ptr<const SegmentPages> pages, pages_of_segment(store, idx, state, segment));
  const std::size_t at = page_at_or_above(*pages, term);
  if (at == pages->size()) return std::optional<ByteVec>{};
  QV_TRY(const std::optional<ByteVec> page, page_content(store, shadow, idx, segment, (*pages)[at]));
  if (!page) return std::optional<ByteVec>{};
  return find_in_page(*page, term);
}

// Writes a new segment's pages, each in a `%_data` row of its own.
Result<void> write_pages(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state,
                         std::int64_t segment, std::span<const PageEntryRef> entries) {
  auto written = std::make_shared<SegmentPages>();
  std::vector<Page> pages = pages_of(entries);
  for (std::size_t n = 0; n < pages.size(); ++n) {
    const std::optional<std::int64_t> block = page_block(segment, n);
    QV_TRY_VOID(write_page(store, shadow, segment, pages[n].last_term, pages[n].bytes, block));
    written->push_back(SegmentPage{std::move(pages[n].last_term), block});
  }
  std::lock_guard lock(state.mutex);
  state.pages.insert_or_assign(segment, std::move(written));
  return {};
}

// The doclists over some segments of terms asked for in ascending order (as
// a merge meets them): each page of a segment of pages is read and decoded
// once, where a lookup per term would read its page again for every term.
class AscendingLookup {
 public:
  AscendingLookup(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state,
                  std::uint32_t idx, std::span<const std::int64_t> ids)
      : store_(store), shadow_(shadow), state_(state), idx_(idx) {
    for (const std::int64_t id : ids) segments_.push_back(Segment{.id = id});
  }

  // The term's doclist over the segments, markers dropped; none when no segment holds it.
  Result<std::optional<ByteVec>> doclist(std::string_view term) {
    std::vector<ByteVec> lists;
    for (Segment& segment : segments_) {
      QV_TRY(std::optional<ByteVec> found, in_segment(segment, term));
      if (found) lists.push_back(std::move(*found));
    }
    if (lists.empty()) return std::optional<ByteVec>{};
    if (lists.size() == 1) return std::optional<ByteVec>(std::move(lists.front()));
    return std::optional<ByteVec>(combine_segments(lists, false));
  }

 private:
  struct Segment {
    std::int64_t id = 0;
    std::shared_ptr<const SegmentPages> pages;
    std::size_t page = std::numeric_limits<std::size_t>::max();  // the page `entries` holds
    std::vector<PageEntry> entries;
    std::size_t at = 0;  // the first entry not yet passed
  };

  Result<std::optional<ByteVec>> in_segment(Segment& segment, std::string_view term) {
    if (!segment_packed(segment.id)) return doclist_in(store_, shadow_, state_, idx_, segment.id, term);
    if (!segment.pages) {
      QV_TRY(std::shared_ptr<const SegmentPages> pages, pages_of_segment(store_, idx_, state_, segment.id));
      segment.pages = std::move(pages);
    }
    const std::size_t page = page_at_or_above(*segment.pages, term);
    if (page == segment.pages->size()) return std::optional<ByteVec>{};
    if (page != segment.page) {
      QV_TRY(const std::optional<ByteVec> bytes, page_content(store_, shadow_, idx_, segment.id, (*segment.pages)[page]));
      std::optional<std::vector<PageEntry>> entries = bytes ? decode_page(*bytes) : std::nullopt;
      segment.entries = entries ? std::move(*entries) : std::vector<PageEntry>{};
      segment.page = page;
      segment.at = 0;
    }
    auto& entries = segment.entries;
    while (segment.at < entries.size() && entries[segment.at].term < term) ++segment.at;
    if (segment.at == entries.size() || entries[segment.at].term != term) return std::optional<ByteVec>{};
    // Terms come in ascending order, so this one is not asked for again.
    return std::optional<ByteVec>(std::move(entries[segment.at++].doclist));
  }

  shadow::ShadowStore& store_;
  const shadow::ShadowTables& shadow_;
  Fts5State& state_;
  std::uint32_t idx_;
  std::vector<Segment> segments_;
};

// What a merge takes from one segment: its entries in term order (their
// doclists within the bytes of the pages read) and the rows (with the
// block rows they name) that go once the merge is written.
struct SegmentContent {
  std::vector<Value> pages;  // blobs shared with the rows read, not copies
  std::vector<ByteVec> bytes;
  std::vector<PageSpan> entries;
  std::vector<shadow::Row> keys;
  std::vector<std::int64_t> blocks;
};

// As dictionary_page, the blob as the store gave it (its bytes shared, not copied).
Result<std::optional<Value>> page_blob(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                       const shadow::Row& row) {
  if (row.size() < 3) return std::optional<Value>{};
  if (row[2].is_blob()) return std::optional<Value>(row[2]);
  if (!row[2].is_integer()) return std::optional<Value>{};
  QV_TRY(const std::uint32_t data, shadow.root_id("data"));
  QV_TRY(std::optional<shadow::Row> block, store.read_row(data, row[2].as_integer()));
  if (!block || block->size() < 2 || !(*block)[1].is_blob()) return std::optional<Value>{};
  return std::optional<Value>(std::move((*block)[1]));
}

Result<SegmentContent> segment_content(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                       std::uint32_t idx, std::int64_t segment) {
  SegmentContent content;
  std::vector<shadow::Row> rows;
  QV_TRY_VOID(store.scan_keyed_from(idx, shadow::Row{Value::integer(segment)}, [&](const shadow::Row& row) -> Result<bool> {
    if (!in_segment(row, segment)) return false;
    rows.push_back(row);
    return true;
  }));
  for (const shadow::Row& row : rows) {
    const std::optional<std::string> term = row_term(row);
    if (!term) continue;
    content.keys.push_back(shadow::Row{row[0], row[1]});
    if (segment_packed(segment)) {
      if (row.size() >= 3 && row[2].is_integer()) content.blocks.push_back(row[2].as_integer());
      QV_TRY(std::optional<Value> page, page_blob(store, shadow, row));
      std::optional<std::vector<PageSpan>> entries = page ? decode_page_spans(page->span()) : std::nullopt;
      if (!entries) return fail(unreadable_doclist(*term));
      // A value's bytes stay where they are when the value moves.
      content.pages.push_back(std::move(*page));
      for (PageSpan& e : *entries) content.entries.push_back(std::move(e));
      continue;
    }
    if (row.size() >= 3 && row[2].is_integer()) content.blocks.push_back(row[2].as_integer());
    QV_TRY(ByteVec doclist, dictionary_doclist(store, shadow, *term, row));
    content.bytes.push_back(std::move(doclist));
    content.entries.push_back(PageSpan{*term, content.bytes.back()});
  }
  return content;
}

// Merges the segments from `from` on (the newest ones) into one segment of
// `level`, newer than every segment left.
Result<void> merge_from(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state,
                        std::vector<std::int64_t> ids, std::size_t from, std::int64_t level) {
  QV_TRY(const std::uint32_t idx, idx_root(shadow));
  const bool keep_markers = from > 0;
  std::vector<SegmentContent> segments;
  for (std::size_t s = from; s < ids.size(); ++s) {
    QV_TRY(SegmentContent content, segment_content(store, shadow, idx, ids[s]));
    segments.push_back(std::move(content));
  }
  const std::int64_t merged = segment_id(segment_age(ids.back()) + 1, level);
  AscendingLookup older_terms(store, shadow, state, idx, std::span<const std::int64_t>(ids.data(), from));
  std::vector<std::size_t> at(segments.size(), 0);
  std::vector<ByteSpan> lists;
  // The merged entries: a term's doclist in one segment stays in that
  // segment's bytes; one combined from several lies in `made`.
  std::vector<PageEntryRef> out;
  std::deque<ByteVec> made;
  for (;;) {
    // The smallest term at the segments' heads, and its doclists oldest first.
    const std::string* low = nullptr;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& entries = segments[i].entries;
      if (at[i] < entries.size() && (low == nullptr || entries[at[i]].term < *low)) low = &entries[at[i]].term;
    }
    if (low == nullptr) break;
    const std::string_view term = *low;
    lists.clear();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& entries = segments[i].entries;
      if (at[i] < entries.size() && entries[at[i]].term == term) lists.push_back(entries[at[i]++].doclist);
    }
    bool markers = false;
    ByteSpan doclist;
    if (lists.size() == 1) {
      doclist = lists.front();
      markers = keep_markers && doclist_end(doclist).marker;
    } else {
      doclist = made.emplace_back(combine_noting_markers(lists, keep_markers, markers));
    }
    if (keep_markers && markers) {
      // A marker stays only over a rowid an older segment holds, so that a
      // term's only segment, or segments of rowids that do not overlap,
      // never hold one.
      QV_TRY(const std::optional<ByteVec> below, older_terms.doclist(term));
      const std::vector<std::int64_t> rowids = below ? doclist_rowids(*below) : std::vector<std::int64_t>{};
      if (std::optional<ByteVec> kept = without_idle_markers(doclist, rowids)) doclist = made.emplace_back(std::move(*kept));
    }
    if (!doclist.empty()) out.push_back(PageEntryRef{term, doclist});
  }
  // The merged segment is written before the old ones go: a merge cut short
  // leaves rows that the old segments still answer alike.
  QV_TRY_VOID(write_pages(store, shadow, state, merged, out));
  // The old segments' rows go as two runs in key order (the segments come
  // oldest first, each one's rows in order), a leaf of rows at a time.
  QV_TRY(const std::uint32_t data, shadow.root_id("data"));
  std::vector<shadow::Row> keys;
  std::vector<std::int64_t> blocks;
  for (SegmentContent& content : segments) {
    std::move(content.keys.begin(), content.keys.end(), std::back_inserter(keys));
    blocks.insert(blocks.end(), content.blocks.begin(), content.blocks.end());
  }
  QV_TRY_VOID(store.delete_keys(idx, keys));
  QV_TRY_VOID(store.delete_rows(data, blocks));
  ids.resize(from);
  ids.push_back(merged);
  set_segments(state, std::move(ids));
  return {};
}

// Stamps the index with this build's layout, which readers of one segment refuse.
Result<void> stamp_segmented(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state) {
  {
    std::lock_guard lock(state.mutex);
    if (state.layout && state.layout->layout >= kIndexLayout) return {};
  }
  QV_TRY(const LayoutStamp stamp, read_layout_stamp(store, shadow));
  if (stamp.layout < kIndexLayout) QV_TRY_VOID(write_layout_stamp(store, shadow));
  std::lock_guard lock(state.mutex);
  state.layout = LayoutStamp{std::max(stamp.layout, kIndexLayout), stamp.version};
  return {};
}

}  // namespace

Result<shadow::Row> dictionary_key(std::int64_t segment, std::string_view term) {
  QV_TRY(Value blob, Value::owned_blob(span_of(term)));
  return shadow::Row{Value::integer(segment), std::move(blob)};
}

Result<std::optional<ByteVec>> dictionary_page(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                               const shadow::Row& row) {
  if (row.size() < 3) return std::optional<ByteVec>{};
  if (row[2].is_integer()) return block_bytes(store, shadow, row[2].as_integer());
  if (row[2].is_blob()) return std::optional<ByteVec>(copy_of(row[2].bytes().span()));
  return std::optional<ByteVec>{};
}

Result<std::vector<std::int64_t>> segment_ids(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                              Fts5State& state) {
  {
    std::lock_guard lock(state.mutex);
    if (state.segments) return *state.segments;
  }
  QV_TRY(const std::uint32_t idx, idx_root(shadow));
  std::vector<std::int64_t> ids;
  // One seek per segment: the first row at or above the next id names the next segment.
  for (std::int64_t next = 0;;) {
    std::optional<std::int64_t> found;
    QV_TRY_VOID(store.scan_keyed_from(idx, shadow::Row{Value::integer(next)}, [&](const shadow::Row& row) -> Result<bool> {
      if (!row.empty() && row[0].is_integer()) found = row[0].as_integer();
      return false;
    }));
    if (!found || *found < next) break;
    ids.push_back(*found);
    if (*found == std::numeric_limits<std::int64_t>::max()) break;
    next = *found + 1;
  }
  std::lock_guard lock(state.mutex);
  state.segments = ids;
  return ids;
}

void append_delete_marker(ByteVec& out, std::int64_t previous, std::int64_t rowid) {
  put_varint(out, static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(previous));
  out.push_back(0);
}

ByteVec combine_segments(std::span<const ByteVec> oldest_first, bool keep_markers) {
  if (oldest_first.size() == 1) return oldest_first.front();
  const std::vector<ByteSpan> lists(oldest_first.begin(), oldest_first.end());
  bool markers = false;
  return combine_noting_markers(lists, keep_markers, markers);
}

namespace {

ByteVec combine_noting_markers(std::span<const ByteSpan> oldest_first, bool keep_markers, bool& markers) {
  markers = false;
  if (std::optional<ByteVec> joined = concatenated(oldest_first, markers)) return std::move(*joined);
  markers = false;
  std::vector<std::vector<RawEntry>> entries(oldest_first.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < oldest_first.size(); ++i) {
    if (!raw_entries(oldest_first[i], entries[i])) {
      ByteVec out = combine_decoded(oldest_first, keep_markers);
      markers = keep_markers && has_marker(out);
      return out;
    }
    total += oldest_first[i].size();
  }
  ByteVec out;
  out.reserve(total);
  std::vector<std::size_t> at(oldest_first.size(), 0);
  std::int64_t previous = 0;
  for (;;) {
    // The smallest rowid at the lists' heads; on a tie the newest list's entry wins.
    std::optional<std::int64_t> low;
    std::size_t winner = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (at[i] == entries[i].size()) continue;
      const std::int64_t rowid = entries[i][at[i]].rowid;
      if (!low || rowid <= *low) {
        low = rowid;
        winner = i;
      }
    }
    if (!low) break;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (at[i] < entries[i].size() && entries[i][at[i]].rowid == *low && i != winner) ++at[i];
    }
    const RawEntry& e = entries[winner][at[winner]++];
    const ByteSpan from = oldest_first[winner];
    if (is_marker(from, e)) {
      if (!keep_markers) continue;
      markers = true;
    }
    put_varint(out, static_cast<std::uint64_t>(e.rowid) - static_cast<std::uint64_t>(previous));
    out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(e.body_start),
               from.begin() + static_cast<std::ptrdiff_t>(e.body_end));
    previous = e.rowid;
  }
  return out;
}

}  // namespace

Result<std::optional<ByteVec>> stored_doclist(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                              Fts5State& state, std::string_view term) {
  QV_TRY(const std::vector<std::int64_t> ids, segment_ids(store, shadow, state));
  return doclist_over(store, shadow, state, ids, term);
}

Result<std::vector<ByteVec>> stored_doclists_by_segment(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                                        Fts5State& state, std::string_view term) {
  QV_TRY(const std::vector<std::int64_t> ids, segment_ids(store, shadow, state));
  QV_TRY(const std::uint32_t idx, idx_root(shadow));
  std::vector<ByteVec> lists;
  for (const std::int64_t segment : ids) {
    QV_TRY(std::optional<ByteVec> doclist, doclist_in(store, shadow, state, idx, segment, term));
    if (doclist) lists.push_back(std::move(*doclist));
  }
  return lists;
}

namespace {

Result<std::optional<ByteVec>> doclist_over(shadow::ShadowStore& store, const shadow::ShadowTables& shadow,
                                            Fts5State& state, std::span<const std::int64_t> ids,
                                            std::string_view term) {
  QV_TRY(const std::uint32_t idx, idx_root(shadow));
  std::vector<ByteVec> lists;
  for (const std::int64_t segment : ids) {
    QV_TRY(std::optional<ByteVec> doclist, doclist_in(store, shadow, state, idx, segment, term));
    if (doclist) lists.push_back(std::move(*doclist));
  }
  if (lists.empty()) return std::optional<ByteVec>{};
  if (lists.size() == 1) return std::optional<ByteVec>(std::move(lists.front()));
  return std::optional<ByteVec>(combine_segments(lists, false));
}

}  // namespace

Result<StoredTerms> stored_terms(shadow::ShadowStore& store, const shadow::ShadowTables& shadow) {
  QV_TRY(const std::uint32_t idx, idx_root(shadow));
  std::vector<shadow::Row> rows;
  QV_TRY_VOID(store.scan_keyed(idx, [&](const shadow::Row& row) -> Result<bool> {
    rows.push_back(row);
    return true;
  }));
  // Rows come by segment, oldest first, so each term's doclists stay in age order.
  std::map<std::string, std::vector<std::optional<ByteVec>>, std::less<>> by_term;
  StoredTerms out;
  for (const shadow::Row& row : rows) {
    const std::optional<std::string> term = row_term(row);
    if (!term || !row[0].is_integer()) continue;
    if (segment_packed(row[0].as_integer())) {
      QV_TRY(const std::optional<ByteVec> page, dictionary_page(store, shadow, row));
      std::optional<std::vector<PageEntry>> entries = page ? decode_page(*page) : std::nullopt;
      if (!entries) {
        out.damaged_pages.push_back(*term);
        continue;
      }
      for (PageEntry& e : *entries) by_term[std::move(e.term)].push_back(std::move(e.doclist));
      continue;
    }
    QV_TRY(std::optional<ByteVec> doclist, resolve_doclist(store, shadow, row));
    by_term[*term].push_back(std::move(doclist));
  }
  out.terms.reserve(by_term.size());
  for (auto& [term, doclists] : by_term) out.terms.push_back(StoredTerm{term, std::move(doclists)});
  return out;
}

Result<std::vector<std::pair<std::string, ByteVec>>> stored_prefix(shadow::ShadowStore& store,
                                                                   const shadow::ShadowTables& shadow,
                                                                   Fts5State& state, std::string_view prefix) {
  QV_TRY(const std::vector<std::int64_t> ids, segment_ids(store, shadow, state));
  QV_TRY(const std::uint32_t idx, idx_root(shadow));
  std::map<std::string, std::vector<ByteVec>, std::less<>> found;
  for (const std::int64_t segment : ids) {
    if (segment_packed(segment)) {
      // The pages from the one that can hold the prefix on, up to and with
      // the first whose last term is past it (it may still begin inside it).
      QV_TRY(const std::shared_ptr<const SegmentPages> pages, pages_of_segment(store, idx, state, segment));
      for (std::size_t at = page_at_or_above(*pages, prefix); at < pages->size(); ++at) {
        const SegmentPage& page = (*pages)[at];
        QV_TRY(const std::optional<ByteVec> bytes, page_content(store, shadow, idx, segment, page));
        std::optional<std::vector<PageEntry>> entries = bytes ? decode_page(*bytes) : std::nullopt;
        if (!entries) return fail(unreadable_doclist(page.last));
        for (PageEntry& e : *entries) {
          if (e.term.starts_with(prefix)) found[e.term].push_back(std::move(e.doclist));
        }
        if (!page.last.starts_with(prefix)) break;
      }
      continue;
    }
    std::vector<shadow::Row> rows;
    QV_TRY(const shadow::Row from, dictionary_key(segment, prefix));
    QV_TRY_VOID(store.scan_keyed_from(idx, from, [&](const shadow::Row& row) -> Result<bool> {
      if (!in_segment(row, segment) || row.size() < 2 || !row[1].is_blob()) return false;
      const bool within = row[1].bytes().view().starts_with(prefix);
      if (within) rows.push_back(row);
      return within;
    }));
    for (const shadow::Row& row : rows) {
      const std::string name(row[1].bytes().view());
      QV_TRY(ByteVec doclist, dictionary_doclist(store, shadow, name, row));
      found[name].push_back(std::move(doclist));
    }
  }
  std::vector<std::pair<std::string, ByteVec>> out;
  out.reserve(found.size());
  for (auto& [name, lists] : found) {
    out.emplace_back(name, lists.size() == 1 ? std::move(lists.front()) : combine_segments(lists, false));
  }
  return out;
}

Result<void> write_segment(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state,
                           std::span<const PageEntry> terms) {
  if (terms.empty()) return {};
  QV_TRY(std::vector<std::int64_t> ids, segment_ids(store, shadow, state));
  const std::int64_t segment = segment_id(ids.empty() ? 0 : segment_age(ids.back()) + 1, 0);
  QV_TRY_VOID(stamp_segmented(store, shadow, state));
  std::vector<PageEntryRef> refs;
  refs.reserve(terms.size());
  for (const PageEntry& e : terms) refs.push_back(PageEntryRef{e.term, e.doclist});
  QV_TRY_VOID(write_pages(store, shadow, state, segment, refs));
  ids.push_back(segment);
  set_segments(state, ids);
  // The newest segments of one level, once kMergeWidth of them, become one of the next.
  for (;;) {
    const std::int64_t level = segment_level(ids.back());
    std::size_t from = ids.size();
    while (from > 0 && segment_level(ids[from - 1]) == level) --from;
    if (ids.size() - from < kMergeWidth || level >= kTopLevel) break;
    QV_TRY_VOID(merge_from(store, shadow, state, ids, from, level + 1));
    QV_TRY(ids, segment_ids(store, shadow, state));
  }
  return {};
}

Result<void> merge_all(shadow::ShadowStore& store, const shadow::ShadowTables& shadow, Fts5State& state) {
  QV_TRY(const std::vector<std::int64_t> ids, segment_ids(store, shadow, state));
  if (ids.size() <= 1) return {};
  std::int64_t level = 0;
  for (const std::int64_t id : ids) level = std::max(level, segment_level(id));
  QV_TRY_VOID(stamp_segmented(store, shadow, state));
  return merge_from(store, shadow, state, ids, 0, std::min(level + 1, kTopLevel));
}

}  // namespace qv::vtab::fts5::index
