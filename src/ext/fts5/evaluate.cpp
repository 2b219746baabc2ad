#include "ext/fts5/evaluate.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "base/varint.h"
#include "ext/fts5/doclist_reader.h"

namespace qv::vtab::fts5::expr {

namespace {

using Rowids = std::vector<std::int64_t>;

// Rowids gathered from a term's doclists in ascending order: those of one
// doclist already ascend, and are only checked.
void sort_rows(Rowids& rows) {
  if (!std::is_sorted(rows.begin(), rows.end())) std::sort(rows.begin(), rows.end());
}

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t add_u32(std::uint32_t a, std::uint32_t b) { return a > kMaxU32 - b ? kMaxU32 : a + b; }

// The entries of several doclists merged by rowid, positions of a column
// shared by two entries sorted and made distinct.
std::vector<index::DoclistEntry> merged_entries(const std::vector<ByteVec>& doclists) {
  if (doclists.size() == 1) return index::decode_doclist(doclists[0]);
  std::vector<index::DoclistEntry> all;
  for (const ByteVec& d : doclists) {
    auto entries = index::decode_doclist(d);
    std::move(entries.begin(), entries.end(), std::back_inserter(all));
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.rowid < b.rowid; });
  std::vector<index::DoclistEntry> out;
  for (auto& e : all) {
    if (out.empty() || out.back().rowid != e.rowid) {
      out.push_back(std::move(e));
      continue;
    }
    auto& into = out.back().hits;
    for (auto& block : e.hits) {
      auto same = std::find_if(into.begin(), into.end(), [&](const ColumnHits& h) { return h.column == block.column; });
      if (same == into.end()) {
        into.push_back(std::move(block));
        continue;
      }
      same->positions.insert(same->positions.end(), block.positions.begin(), block.positions.end());
      std::sort(same->positions.begin(), same->positions.end());
      same->positions.erase(std::unique(same->positions.begin(), same->positions.end()), same->positions.end());
    }
  }
  return out;
}

Rowids intersect(const Rowids& left, const Rowids& right) {
  Rowids out;
  std::set_intersection(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(out));
  return out;
}

Rowids unite(const Rowids& left, const Rowids& right) {
  Rowids out;
  std::set_union(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(out));
  return out;
}

Rowids subtract(const Rowids& left, const Rowids& right) {
  Rowids out;
  std::set_difference(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(out));
  return out;
}

// The merged entries of the doclists whose rowids are among `rows`
// (ascending), decoding only those where a doclist reads cleanly.
std::vector<index::DoclistEntry> entries_among(const std::vector<ByteVec>& doclists, const Rowids& rows) {
  std::vector<index::RawEntry> raw;
  if (doclists.size() == 1 && index::raw_entries(doclists[0], raw)) {
    std::vector<index::DoclistEntry> out;
    out.reserve(rows.size());
    ByteVec one;
    for (const index::RawEntry& e : raw) {
      if (!std::binary_search(rows.begin(), rows.end(), e.rowid)) continue;
      one.clear();
      varint::append(one, static_cast<std::uint64_t>(e.rowid));
      one.insert(one.end(), doclists[0].begin() + static_cast<std::ptrdiff_t>(e.body_start),
                 doclists[0].begin() + static_cast<std::ptrdiff_t>(e.body_end));
      auto decoded = index::decode_doclist(one);
      if (!decoded.empty()) out.push_back(std::move(decoded.front()));
    }
    return out;
  }
  std::vector<index::DoclistEntry> all = merged_entries(doclists);
  std::erase_if(all, [&](const index::DoclistEntry& e) { return !std::binary_search(rows.begin(), rows.end(), e.rowid); });
  return all;
}

Rowids rows_of(const PhraseHits& hits) { return Rowids(hits.rowids().begin(), hits.rowids().end()); }

// Adds one entry of term `i` of a phrase to `out`: its admitted columns with
// their candidate starts (positions less the term's place in the phrase).
void add_term_entry(PhraseHits& out, std::int64_t rowid, std::span<const index::BodyBlock> blocks,
                    std::span<const std::uint32_t> positions, const ColumnFilter& filter, std::uint64_t column_count,
                    std::size_t i, std::vector<std::uint32_t>& starts) {
  out.start_row(rowid);
  for (const index::BodyBlock& b : blocks) {
    if (b.column >= column_count || !filter.admits(b.column)) continue;
    const auto ps = positions.subspan(b.begin, b.end - b.begin);
    if (i == 0) {
      if (!ps.empty()) out.add_block(b.column, ps);
      continue;
    }
    starts.clear();
    for (const std::uint32_t p : ps) {
      if (p >= i) starts.push_back(static_cast<std::uint32_t>(p - i));
    }
    if (!starts.empty()) out.add_block(b.column, starts);
  }
  out.finish_row();
}

// A term's doclists as read for a phrase: one that reads cleanly with its
// rowids ascending keeps its entries' places, so that it is read entry by
// entry from its bytes; any other is decoded and merged whole when needed.
// Several doclists (a prefix's terms) that all read cleanly keep their
// entries' places as `merged`: every entry by rowid, those of one rowid in
// the order of the lists, as `merged_entries` orders them.
struct TermLists {
  std::vector<ByteVec> doclists;
  std::vector<index::RawEntry> raw;
  bool clean = false;
  struct Place {
    std::int64_t rowid = 0;
    std::uint32_t list = 0;
    std::size_t body_start = 0;
    std::size_t body_end = 0;
  };
  std::vector<Place> merged;
  bool merged_clean = false;
};

TermLists term_lists(std::vector<ByteVec> doclists) {
  TermLists t;
  t.doclists = std::move(doclists);
  if (t.doclists.size() > 1) {
    std::vector<index::RawEntry> raw;
    t.merged_clean = true;
    for (std::size_t l = 0; l < t.doclists.size() && t.merged_clean; ++l) {
      raw.clear();
      t.merged_clean = index::raw_entries(t.doclists[l], raw);
      for (const index::RawEntry& e : raw) {
        t.merged.push_back({e.rowid, static_cast<std::uint32_t>(l), e.body_start, e.body_end});
      }
    }
    if (t.merged_clean) {
      std::stable_sort(t.merged.begin(), t.merged.end(), [](const auto& a, const auto& b) { return a.rowid < b.rowid; });
    } else {
      t.merged.clear();
    }
    return t;
  }
  t.clean = t.doclists.size() == 1 && index::raw_entries(t.doclists[0], t.raw) &&
            std::is_sorted(t.raw.begin(), t.raw.end(), [](const auto& a, const auto& b) { return a.rowid < b.rowid; });
  if (!t.clean) t.raw.clear();
  return t;
}

// The distinct rowids of a term's entries, ascending.
Rowids term_rows(const TermLists& t) {
  Rowids rows;
  if (t.clean) {
    rows.reserve(t.raw.size());
    for (const index::RawEntry& e : t.raw) {
      if (rows.empty() || rows.back() != e.rowid) rows.push_back(e.rowid);
    }
    return rows;
  }
  if (t.merged_clean) {
    for (const TermLists::Place& e : t.merged) {
      if (rows.empty() || rows.back() != e.rowid) rows.push_back(e.rowid);
    }
    return rows;
  }
  for (const ByteVec& d : t.doclists) {
    Rowids more = index::doclist_rowids(d);
    rows.insert(rows.end(), more.begin(), more.end());
  }
  sort_rows(rows);
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// The rows of term `i` of a phrase (among `candidates` when given) with the
// candidate starts of its admitted columns.
PhraseHits term_hits(const TermLists& t, const Rowids* candidates, const ColumnFilter& filter,
                     std::uint64_t column_count, std::size_t i) {
  PhraseHits out;
  std::vector<index::BodyBlock> blocks;
  std::vector<std::uint32_t> positions;
  std::vector<std::uint32_t> starts;
  if (t.clean) {
    const ByteSpan bytes(t.doclists[0]);
    auto next = candidates != nullptr ? candidates->begin() : Rowids::const_iterator{};
    for (const index::RawEntry& e : t.raw) {
      if (candidates != nullptr) {
        while (next != candidates->end() && *next < e.rowid) ++next;
        if (next == candidates->end()) break;
        if (*next != e.rowid) continue;
      }
      blocks.clear();
      positions.clear();
      index::read_clean_body(bytes.subspan(e.body_start, e.body_end - e.body_start), blocks, positions);
      add_term_entry(out, e.rowid, blocks, positions, filter, column_count, i, starts);
    }
    return out;
  }
  if (t.merged_clean) {
    // Each row's entries as `merged_entries` joins them: a later entry's
    // block joins the first block of its column, positions sorted and
    // distinct; a column not there yet is appended.
    std::vector<ColumnHits> joined;
    std::vector<index::BodyBlock> more_blocks;
    std::vector<std::uint32_t> more_positions;
    const auto body = [&](const TermLists::Place& e) {
      return ByteSpan(t.doclists[e.list]).subspan(e.body_start, e.body_end - e.body_start);
    };
    auto next = candidates != nullptr ? candidates->begin() : Rowids::const_iterator{};
    for (std::size_t g = 0; g < t.merged.size();) {
      const std::int64_t rowid = t.merged[g].rowid;
      std::size_t h = g + 1;
      while (h < t.merged.size() && t.merged[h].rowid == rowid) ++h;
      const std::size_t first = g;
      g = h;
      if (candidates != nullptr) {
        while (next != candidates->end() && *next < rowid) ++next;
        if (next == candidates->end()) break;
        if (*next != rowid) continue;
      }
      blocks.clear();
      positions.clear();
      index::read_clean_body(body(t.merged[first]), blocks, positions);
      if (h - first > 1) {
        joined.clear();
        for (const index::BodyBlock& b : blocks) {
          joined.push_back({b.column, std::vector<std::uint32_t>(positions.begin() + static_cast<std::ptrdiff_t>(b.begin),
                                                                 positions.begin() + static_cast<std::ptrdiff_t>(b.end))});
        }
        for (std::size_t k = first + 1; k < h; ++k) {
          more_blocks.clear();
          more_positions.clear();
          index::read_clean_body(body(t.merged[k]), more_blocks, more_positions);
          for (const index::BodyBlock& b : more_blocks) {
            const auto from = more_positions.begin() + static_cast<std::ptrdiff_t>(b.begin);
            const auto to = more_positions.begin() + static_cast<std::ptrdiff_t>(b.end);
            auto same = std::find_if(joined.begin(), joined.end(), [&](const ColumnHits& c) { return c.column == b.column; });
            if (same == joined.end()) {
              joined.push_back({b.column, std::vector<std::uint32_t>(from, to)});
              continue;
            }
            same->positions.insert(same->positions.end(), from, to);
            std::sort(same->positions.begin(), same->positions.end());
            same->positions.erase(std::unique(same->positions.begin(), same->positions.end()), same->positions.end());
          }
        }
        blocks.clear();
        positions.clear();
        for (const ColumnHits& c : joined) {
          blocks.push_back({c.column, positions.size(), positions.size() + c.positions.size()});
          positions.insert(positions.end(), c.positions.begin(), c.positions.end());
        }
      }
      add_term_entry(out, rowid, blocks, positions, filter, column_count, i, starts);
    }
    return out;
  }
  const auto ascending = [](const auto& a, const auto& b) { return a.rowid < b.rowid; };
  std::vector<index::DoclistEntry> entries =
      candidates != nullptr ? entries_among(t.doclists, *candidates) : merged_entries(t.doclists);
  if (!std::is_sorted(entries.begin(), entries.end(), ascending)) {
    std::stable_sort(entries.begin(), entries.end(), ascending);
  }
  for (const index::DoclistEntry& entry : entries) {
    blocks.clear();
    positions.clear();
    for (const ColumnHits& h : entry.hits) {
      blocks.push_back({h.column, positions.size(), positions.size() + h.positions.size()});
      positions.insert(positions.end(), h.positions.begin(), h.positions.end());
    }
    add_term_entry(out, entry.rowid, blocks, positions, filter, column_count, i, starts);
  }
  return out;
}

// The rows of `acc` that `term` holds too, each column keeping the starts
// both give (the first block of `term` with the column counts).
PhraseHits common_starts(const PhraseHits& acc, const PhraseHits& term) {
  PhraseHits out;
  std::vector<std::uint32_t> kept;
  std::size_t t = 0;
  for (std::size_t a = 0; a < acc.size(); ++a) {
    const std::int64_t rowid = acc.rowids()[a];
    while (t < term.size() && term.rowids()[t] < rowid) ++t;
    if (t == term.size()) break;
    if (term.rowids()[t] != rowid) continue;
    const auto other = term.blocks(t);
    out.start_row(rowid);
    for (const PhraseHits::Block& col : acc.blocks(a)) {
      const auto same = std::find_if(other.begin(), other.end(),
                                     [&](const PhraseHits::Block& h) { return h.column == col.column; });
      if (same == other.end()) continue;
      kept.clear();
      const auto mine = acc.positions(col);
      const auto theirs = term.positions(*same);
      std::set_intersection(mine.begin(), mine.end(), theirs.begin(), theirs.end(), std::back_inserter(kept));
      if (!kept.empty()) out.add_block(col.column, kept);
    }
    out.finish_row();
  }
  return out;
}

// Evaluates the tree bottom up without recursion: `leaf` gives the rows of
// a Phrase or Near node from its first phrase number.
template <class Leaf>
Rowids evaluate_tree(const QueryNode& root, Leaf&& leaf, std::map<const QueryNode*, Rowids>* node_rows = nullptr) {
  struct Frame {
    const QueryNode* node;
    bool expanded;
  };
  std::vector<Frame> stack{{&root, false}};
  std::vector<Rowids> results;
  std::size_t phrase = 0;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    const QueryNode& n = *f.node;
    if (n.kind == QueryNode::Kind::Phrase || n.kind == QueryNode::Kind::Near) {
      results.push_back(leaf(n, phrase));
      phrase += n.phrases.size();
      if (node_rows != nullptr) (*node_rows)[&n] = results.back();
      continue;
    }
    if (!f.expanded) {
      stack.push_back({f.node, true});
      stack.push_back({n.right.get(), false});
      stack.push_back({n.left.get(), false});
      continue;
    }
    Rowids right = std::move(results.back());
    results.pop_back();
    Rowids& left = results.back();
    switch (n.kind) {
      case QueryNode::Kind::And: left = intersect(left, right); break;
      case QueryNode::Kind::Or: left = unite(left, right); break;
      default: left = subtract(left, right); break;
    }
    if (node_rows != nullptr) (*node_rows)[&n] = left;
  }
  return std::move(results.back());
}

bool holds_near(const QueryNode& root) {
  std::vector<const QueryNode*> stack{&root};
  while (!stack.empty()) {
    const QueryNode* n = stack.back();
    stack.pop_back();
    if (n->kind == QueryNode::Kind::Near) return true;
    if (n->left) stack.push_back(n->left.get());
    if (n->right) stack.push_back(n->right.get());
  }
  return false;
}

// The first and last rowids of a doclist's entries.
struct RowSpan {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

// The rows of one doclist with an admitted column below column_count, read
// without collecting positions; damage ends the reading. Gives the span of
// every entry's rowid when the bytes read to their end without damage, the
// rowids ascending, and hold an entry.
std::optional<RowSpan> list_rows(ByteSpan bytes, const ColumnFilter& filter, std::uint64_t column_count, Rowids& out) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  std::uint64_t rowid = 0;
  std::optional<RowSpan> span;
  bool ascending = true;
  const auto read = [&](std::uint64_t& v) { return index::read_varint(p, end, v); };
  while (p < end) {
    std::uint64_t delta = 0, columns = 0;
    if (!read(delta)) return std::nullopt;
    rowid += delta;
    const auto here = static_cast<std::int64_t>(rowid);
    if (!span) {
      span = RowSpan{here, here};
    } else {
      ascending = ascending && here > span->last;
      span->last = here;
    }
    if (!read(columns) || columns > index::kMaxColumnBlocks) return std::nullopt;
    bool qualified = false;
    for (std::uint64_t c = 0; c < columns; ++c) {
      std::uint64_t column = 0, count = 0;
      if (!read(column)) {
        if (qualified) out.push_back(here);
        return std::nullopt;
      }
      if (!read(count)) {
        if (qualified || (column < column_count && filter.admits(column))) out.push_back(here);
        return std::nullopt;
      }
      if (count > index::kMaxPositions) return std::nullopt;
      qualified = qualified || (column < column_count && filter.admits(column));
      if (!index::skip_varints(p, end, count)) {
        if (qualified) out.push_back(here);
        return std::nullopt;
      }
    }
    if (qualified) out.push_back(here);
  }
  if (!ascending) return std::nullopt;
  return span;
}

// The rows with an admitted column of a term's doclist kept in parts
// (DoclistSource::doclist_parts) whose every part reads cleanly with its
// rowids above those of the part before: the parts laid end to end are the
// term's doclist. False (with `out` unfinished) for parts that do not.
bool rows_of_parts(std::span<const ByteVec> parts, const ColumnFilter& filter, std::uint64_t column_count,
                   Rowids& out) {
  std::optional<std::int64_t> last;
  for (const ByteVec& part : parts) {
    const std::optional<RowSpan> span = list_rows(part, filter, column_count, out);
    if (!span || (last && span->first <= *last)) return false;
    last = span->last;
  }
  return true;
}

// A term's lists for reading entry by entry from parts kept as
// rows_of_parts takes them: every entry in rowid order, the parts' places
// kept as those of a prefix's clean lists (which, with no rowid in two
// parts, read as the parts laid end to end). None for other parts.
std::optional<TermLists> term_lists_of_parts(std::vector<ByteVec> parts) {
  TermLists t;
  t.doclists = std::move(parts);
  std::vector<index::RawEntry> raw;
  std::optional<std::int64_t> last;
  for (std::size_t l = 0; l < t.doclists.size(); ++l) {
    raw.clear();
    if (!index::raw_entries(t.doclists[l], raw)) return std::nullopt;
    if (l == 0) t.merged.reserve(raw.size() * t.doclists.size());
    for (const index::RawEntry& e : raw) {
      if (last && e.rowid <= *last) return std::nullopt;
      last = e.rowid;
      t.merged.push_back({e.rowid, static_cast<std::uint32_t>(l), e.body_start, e.body_end});
    }
  }
  t.merged_clean = true;
  return t;
}

// A term's lists: an exact term's parts where they lie end to end, else
// the doclists the source gives (a prefix's, or an exact term's combined).
Result<TermLists> fetch_term_lists(const Term& term, DoclistSource& source) {
  if (!term.prefix) {
    QV_TRY(std::vector<ByteVec> parts, source.doclist_parts(term));
    if (parts.size() <= 1) return term_lists(std::move(parts));
    if (std::optional<TermLists> joined = term_lists_of_parts(std::move(parts))) return std::move(*joined);
  }
  QV_TRY(std::vector<ByteVec> doclists, source.doclists(term));
  return term_lists(std::move(doclists));
}

// Whether an entry body that raw_entries accepted has a block of an
// admitted column below column_count, reading its blocks up to the first.
bool body_admitted(ByteSpan body, const ColumnFilter& filter, std::uint64_t column_count) {
  const std::uint8_t* p = body.data();
  const std::uint8_t* const end = p + body.size();
  std::uint64_t columns = 0;
  if (!index::read_varint(p, end, columns)) return false;
  for (std::uint64_t c = 0; c < columns; ++c) {
    std::uint64_t column = 0, count = 0;
    if (!index::read_varint(p, end, column) || !index::read_varint(p, end, count)) return false;
    if (column < column_count && filter.admits(column)) return true;
    if (!index::skip_varints(p, end, count)) return false;
  }
  return false;
}

// The rows of a term's lists with an admitted column, ascending and distinct.
Rowids admitted_rows(const TermLists& t, const ColumnFilter& filter, std::uint64_t column_count) {
  Rowids rows;
  if (t.clean || t.merged_clean) {
    // Entries whose places are known: each body read up to its first admitted block.
    const auto take = [&](std::int64_t rowid, ByteSpan body) {
      if ((rows.empty() || rows.back() != rowid) && body_admitted(body, filter, column_count)) rows.push_back(rowid);
    };
    if (t.clean) {
      rows.reserve(t.raw.size());
      const ByteSpan bytes(t.doclists[0]);
      for (const index::RawEntry& e : t.raw) take(e.rowid, bytes.subspan(e.body_start, e.body_end - e.body_start));
    } else {
      rows.reserve(t.merged.size());
      for (const TermLists::Place& e : t.merged) {
        take(e.rowid, ByteSpan(t.doclists[e.list]).subspan(e.body_start, e.body_end - e.body_start));
      }
    }
    return rows;
  }
  for (const ByteVec& d : t.doclists) list_rows(d, filter, column_count, rows);
  sort_rows(rows);
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

}  // namespace

PhraseHits::PhraseHits(std::initializer_list<std::pair<std::int64_t, std::vector<ColumnHits>>> rows) {
  for (const auto& [rowid, columns] : rows) {
    start_row(rowid);
    for (const ColumnHits& c : columns) add_block(c.column, c.positions);
    finish_row();
  }
}

std::optional<std::size_t> PhraseHits::find(std::int64_t rowid) const {
  const auto it = std::lower_bound(rowids_.begin(), rowids_.end(), rowid);
  if (it == rowids_.end() || *it != rowid) return std::nullopt;
  return static_cast<std::size_t>(it - rowids_.begin());
}

std::vector<ColumnHits> PhraseHits::columns_of(std::int64_t rowid) const {
  std::vector<ColumnHits> out;
  const std::optional<std::size_t> row = find(rowid);
  if (!row) return out;
  for (const Block& b : blocks(*row)) {
    const auto ps = positions(b);
    out.push_back({b.column, std::vector<std::uint32_t>(ps.begin(), ps.end())});
  }
  return out;
}

void PhraseHits::start_row(std::int64_t rowid) {
  open_ = true;
  if (!rowids_.empty() && rowids_.back() == rowid) {
    row_start_.pop_back();  // the row before goes on
    return;
  }
  rowids_.push_back(rowid);
}

void PhraseHits::add_block(std::uint64_t column, std::span<const std::uint32_t> positions) {
  blocks_.push_back({column, positions_.size(), positions_.size() + positions.size()});
  positions_.insert(positions_.end(), positions.begin(), positions.end());
}

void PhraseHits::finish_row() {
  if (!open_) return;
  open_ = false;
  if (blocks_.size() == row_start_.back()) {
    rowids_.pop_back();
    return;
  }
  row_start_.push_back(blocks_.size());
}

Result<PhraseHits> phrase_hits(const Phrase& phrase, DoclistSource& source, std::uint64_t column_count) {
  // A phrase of several terms decodes only the rows every term holds.
  std::vector<TermLists> fetched;
  std::optional<Rowids> candidates;
  if (phrase.terms.size() > 1) {
    for (const Term& t : phrase.terms) {
      QV_TRY(TermLists lists, fetch_term_lists(t, source));
      if (lists.doclists.empty()) return PhraseHits{};
      fetched.push_back(std::move(lists));
      Rowids rows = term_rows(fetched.back());
      candidates = candidates ? intersect(*candidates, rows) : std::move(rows);
      if (candidates->empty()) return PhraseHits{};
    }
  }
  PhraseHits acc;
  for (std::size_t i = 0; i < phrase.terms.size(); ++i) {
    TermLists lists;
    if (candidates) {
      lists = std::move(fetched[i]);
    } else {
      QV_TRY(lists, fetch_term_lists(phrase.terms[i], source));
    }
    if (lists.doclists.empty()) return PhraseHits{};
    PhraseHits term = term_hits(lists, candidates ? &*candidates : nullptr, phrase.filter, column_count, i);
    acc = i == 0 ? std::move(term) : common_starts(acc, term);
    if (acc.empty()) return acc;
  }
  if (phrase.initial) {
    static constexpr std::uint32_t kFirst[] = {0};
    PhraseHits first;
    for (std::size_t r = 0; r < acc.size(); ++r) {
      first.start_row(acc.rowids()[r]);
      for (const PhraseHits::Block& b : acc.blocks(r)) {
        if (acc.positions(b).front() == 0) first.add_block(b.column, kFirst);
      }
      first.finish_row();
    }
    return first;
  }
  return acc;
}

bool near_matches(std::span<const RowHits> row_hits, const std::vector<std::uint32_t>& lengths,
                  std::uint32_t distance) {
  const std::size_t k = row_hits.size();
  if (k == 0) return false;
  std::vector<std::span<const std::uint32_t>> starts(k);
  // A column where every phrase occurs is one of the first phrase's; the
  // first block of a column counts for each phrase.
  const PhraseHits& lead = *row_hits[0].hits;
  const auto lead_blocks = lead.blocks(row_hits[0].row);
  for (auto own = lead_blocks.begin(); own != lead_blocks.end(); ++own) {
    const std::uint64_t column = own->column;
    if (column >= 64) continue;
    if (std::any_of(lead_blocks.begin(), own, [&](const PhraseHits::Block& h) { return h.column == column; })) continue;
    starts[0] = lead.positions(*own);
    bool every = true;
    for (std::size_t j = 1; j < k && every; ++j) {
      const PhraseHits& hits = *row_hits[j].hits;
      const auto blocks = hits.blocks(row_hits[j].row);
      auto it = std::find_if(blocks.begin(), blocks.end(), [&](const PhraseHits::Block& h) { return h.column == column; });
      every = it != blocks.end();
      if (every) starts[j] = hits.positions(*it);
    }
    if (!every) continue;
    // The occurrences match when, the last of them starting at m, each
    // phrase j has one starting at or before m and ending at most
    // `distance` tokens before m.
    for (std::size_t last = 0; last < k; ++last) {
      for (std::uint32_t m : starts[last]) {
        bool all = true;
        for (std::size_t j = 0; j < k && all; ++j) {
          const auto pos = starts[j];
          auto after = std::upper_bound(pos.begin(), pos.end(), m);
          all = after != pos.begin() && add_u32(add_u32(*std::prev(after), lengths[j]), distance) >= m;
        }
        if (all) return true;
      }
    }
  }
  return false;
}

namespace {

// The NEAR groups of the tree as (first phrase number, phrase count), the
// phrases numbered from the left as the evaluation numbers them.
std::vector<std::pair<std::size_t, std::size_t>> near_groups(const QueryNode& root) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::vector<const QueryNode*> stack{&root};
  std::size_t phrase = 0;
  while (!stack.empty()) {
    const QueryNode* n = stack.back();
    stack.pop_back();
    if (n->kind == QueryNode::Kind::Phrase || n->kind == QueryNode::Kind::Near) {
      if (n->kind == QueryNode::Kind::Near) out.emplace_back(phrase, n->phrases.size());
      phrase += n->phrases.size();
      continue;
    }
    stack.push_back(n->right.get());
    stack.push_back(n->left.get());
  }
  return out;
}

// The hits of the NEAR groups' phrases, those of one-term phrases kept to
// the rows where every phrase of their group occurs; `done` marks the
// phrases given.
Result<void> near_group_hits(const Query& query, DoclistSource& source, std::uint64_t column_count, Evaluation& ev,
                             std::vector<bool>& done) {
  const auto& phrases = query.phrases();
  for (const auto& [first, count] : near_groups(query.tree())) {
    if (first + count > phrases.size()) continue;
    std::vector<std::optional<TermLists>> fetched(count);
    std::optional<Rowids> candidates;
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t i = first + j;
      const Phrase& p = phrases[i];
      Rowids rows;
      if (p.terms.size() == 1 && !p.initial) {
        QV_TRY(TermLists lists, fetch_term_lists(p.terms[0], source));
        rows = admitted_rows(lists, p.filter, column_count);
        fetched[j] = std::move(lists);
      } else {
        QV_TRY(ev.hits[i], phrase_hits(p, source, column_count));
        rows = rows_of(ev.hits[i]);
        done[i] = true;
      }
      ev.phrase_rows[i] = rows.size();
      candidates = candidates ? intersect(*candidates, rows) : std::move(rows);
    }
    for (std::size_t j = 0; j < count; ++j) {
      if (!fetched[j]) continue;
      ev.hits[first + j] = term_hits(*fetched[j], &*candidates, phrases[first + j].filter, column_count, 0);
      done[first + j] = true;
    }
  }
  return {};
}

// The occurrences of a NEAR group's phrases in one row that take part in a
// match: the cursors of the phrases' positions (column and offset together)
// move as one window; each time every phrase stands within the distance of
// the furthest start, each phrase's current position is kept, and the cursor
// whose next position comes first moves on.
void keep_near_occurrences(std::int64_t rowid, std::span<const RowHits> row_hits,
                           const std::vector<std::uint32_t>& lengths, std::uint32_t distance,
                           std::vector<PhraseHits>& kept) {
  const std::size_t k = row_hits.size();
  std::vector<std::vector<std::uint64_t>> positions(k);
  for (std::size_t j = 0; j < k; ++j) {
    for (const PhraseHits::Block& block : row_hits[j].hits->blocks(row_hits[j].row)) {
      for (std::uint32_t offset : row_hits[j].hits->positions(block)) {
        positions[j].push_back((block.column << 32) | offset);
      }
    }
    std::sort(positions[j].begin(), positions[j].end());
  }
  constexpr std::int64_t kEnd = std::int64_t{1} << 62;
  std::vector<std::size_t> at(k, 0);
  const auto current = [&](std::size_t j) {
    return at[j] < positions[j].size() ? static_cast<std::int64_t>(positions[j][at[j]]) : kEnd;
  };
  const auto next = [&](std::size_t j) {
    return at[j] + 1 < positions[j].size() ? static_cast<std::int64_t>(positions[j][at[j] + 1]) : kEnd;
  };
  std::vector<std::vector<std::uint64_t>> out(k);
  for (;;) {
    std::int64_t furthest = current(0);
    bool ended = false;
    for (bool all = false; !all && !ended;) {
      all = true;
      for (std::size_t j = 0; j < k && !ended; ++j) {
        const std::int64_t lowest = furthest - static_cast<std::int64_t>(lengths[j]) - static_cast<std::int64_t>(distance);
        if (current(j) >= lowest && current(j) <= furthest) continue;
        all = false;
        while (current(j) < lowest) {
          ++at[j];
          if (current(j) == kEnd) ended = true;
        }
        if (current(j) > furthest) furthest = current(j);
      }
    }
    if (ended) break;
    for (std::size_t j = 0; j < k; ++j) {
      const auto position = static_cast<std::uint64_t>(current(j));
      if (out[j].empty() || out[j].back() != position) out[j].push_back(position);
    }
    std::size_t advance = 0;
    for (std::size_t j = 1; j < k; ++j) {
      if (next(j) < next(advance)) advance = j;
    }
    ++at[advance];
    if (current(advance) == kEnd) break;
  }
  for (std::size_t j = 0; j < k; ++j) {
    if (out[j].empty()) continue;
    kept[j].start_row(rowid);
    std::vector<std::uint32_t> offsets;
    for (std::size_t i = 0; i < out[j].size(); ++i) {
      offsets.push_back(static_cast<std::uint32_t>(out[j][i] & 0xFFFFFFFFu));
      if (i + 1 == out[j].size() || (out[j][i + 1] >> 32) != (out[j][i] >> 32)) {
        kept[j].add_block(out[j][i] >> 32, offsets);
        offsets.clear();
      }
    }
    kept[j].finish_row();
  }
}

}  // namespace

Result<Evaluation> evaluate(const Query& query, DoclistSource& source, std::uint64_t column_count,
                            bool every_near_hit) {
  Evaluation ev;
  if (query.matches_nothing()) return ev;
  const std::size_t phrase_count = query.phrases().size();
  ev.hits.resize(phrase_count);
  ev.phrase_rows.resize(phrase_count, 0);
  std::vector<bool> done(phrase_count, false);
  if (!every_near_hit) QV_TRY_VOID(near_group_hits(query, source, column_count, ev, done));
  for (std::size_t i = 0; i < phrase_count; ++i) {
    if (done[i]) continue;
    QV_TRY(ev.hits[i], phrase_hits(query.phrases()[i], source, column_count));
    ev.phrase_rows[i] = ev.hits[i].size();
  }
  std::map<const QueryNode*, Rowids> node_rows;
  ev.rowids = evaluate_tree(query.tree(), [&](const QueryNode& n, std::size_t first) -> Rowids {
    if (first + n.phrases.size() > ev.hits.size()) return {};
    Rowids rows = rows_of(ev.hits[first]);
    if (n.kind == QueryNode::Kind::Phrase) return rows;
    for (std::size_t j = 1; j < n.phrases.size(); ++j) rows = intersect(rows, rows_of(ev.hits[first + j]));
    std::vector<std::uint32_t> lengths;
    for (const Phrase& p : n.phrases) lengths.push_back(static_cast<std::uint32_t>(p.terms.size()));
    std::vector<RowHits> row_hits(n.phrases.size());
    // The rows ascend, so each phrase's row index only moves forward.
    std::vector<std::size_t> at(n.phrases.size(), 0);
    // Without every hit, each phrase keeps only the occurrences that take part in a match of the group.
    std::vector<PhraseHits> kept(every_near_hit ? 0 : n.phrases.size());
    std::erase_if(rows, [&](std::int64_t rowid) {
      for (std::size_t j = 0; j < n.phrases.size(); ++j) {
        const PhraseHits& hits = ev.hits[first + j];
        while (hits.rowids()[at[j]] < rowid) ++at[j];
        row_hits[j] = {&hits, at[j]};
      }
      if (!near_matches(row_hits, lengths, n.distance)) return true;
      if (!every_near_hit) keep_near_occurrences(rowid, row_hits, lengths, n.distance, kept);
      return false;
    });
    for (std::size_t j = 0; j < kept.size(); ++j) ev.hits[first + j] = std::move(kept[j]);
    return rows;
  }, &node_rows);
  // A phrase counts in a row when its node and every node above it select the row.
  ev.matched.resize(query.phrases().size());
  std::vector<std::pair<const QueryNode*, Rowids>> stack{{&query.tree(), node_rows[&query.tree()]}};
  std::size_t phrase = 0;
  while (!stack.empty()) {
    auto [node, allowed] = std::move(stack.back());
    stack.pop_back();
    if (node->kind == QueryNode::Kind::Phrase || node->kind == QueryNode::Kind::Near) {
      for (std::size_t j = 0; j < node->phrases.size() && phrase < ev.matched.size(); ++j) ev.matched[phrase++] = allowed;
      continue;
    }
    stack.emplace_back(node->right.get(), intersect(allowed, node_rows[node->right.get()]));
    stack.emplace_back(node->left.get(), intersect(allowed, node_rows[node->left.get()]));
  }
  return ev;
}

Result<std::optional<std::vector<std::int64_t>>> evaluate_rows(const Query& query, DoclistSource& source,
                                                               std::uint64_t column_count) {
  if (query.matches_nothing()) return std::optional<Rowids>(Rowids{});
  for (const Phrase& p : query.phrases()) {
    if (p.terms.size() != 1 || p.initial) return std::optional<Rowids>{};
  }
  if (holds_near(query.tree())) return std::optional<Rowids>{};
  std::vector<Rowids> lists;
  lists.reserve(query.phrases().size());
  for (const Phrase& p : query.phrases()) {
    Rowids rows;
    bool read = false;
    if (!p.terms[0].prefix) {
      // An exact term's parts lying end to end read as its doclist, without joining them.
      QV_TRY(const std::vector<ByteVec> parts, source.doclist_parts(p.terms[0]));
      if (parts.size() > 1 && rows_of_parts(parts, p.filter, column_count, rows)) {
        lists.push_back(std::move(rows));
        continue;
      }
      rows.clear();
      read = parts.size() <= 1;
      for (const ByteVec& d : read ? std::span<const ByteVec>(parts) : std::span<const ByteVec>()) {
        list_rows(d, p.filter, column_count, rows);
      }
    }
    if (!read) {
      QV_TRY(auto doclists, source.doclists(p.terms[0]));
      for (const ByteVec& d : doclists) list_rows(d, p.filter, column_count, rows);
    }
    sort_rows(rows);
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    lists.push_back(std::move(rows));
  }
  return std::optional<Rowids>(evaluate_tree(query.tree(), [&](const QueryNode&, std::size_t first) -> Rowids {
    return first < lists.size() ? lists[first] : Rowids{};
  }));
}

}  // namespace qv::vtab::fts5::expr
