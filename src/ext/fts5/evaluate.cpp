#include "ext/fts5/evaluate.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/varint.h"

namespace qv::vtab::fts5::expr {

namespace {

using Rowids = std::vector<std::int64_t>;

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

Rowids rows_of(const PhraseHits& hits) {
  Rowids out;
  out.reserve(hits.size());
  for (const auto& [rowid, _] : hits) out.push_back(rowid);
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

// The rows of one doclist with an admitted column below column_count, read
// without collecting positions; damage ends the reading.
void list_rows(ByteSpan bytes, const ColumnFilter& filter, std::uint64_t column_count, Rowids& out) {
  std::size_t p = 0;
  std::uint64_t rowid = 0;
  const auto read = [&](std::uint64_t& v) {
    auto d = varint::decode(bytes.subspan(p));
    if (!d) return false;
    p += d->length;
    v = d->value;
    return true;
  };
  while (p < bytes.size()) {
    std::uint64_t delta = 0, columns = 0;
    if (!read(delta)) return;
    rowid += delta;
    if (!read(columns) || columns > index::kMaxColumnBlocks) return;
    bool qualified = false;
    for (std::uint64_t c = 0; c < columns; ++c) {
      std::uint64_t column = 0, count = 0;
      if (!read(column)) break;
      if (!read(count)) {
        qualified = qualified || (column < column_count && filter.admits(column));
        break;
      }
      if (count > index::kMaxPositions) return;
      qualified = qualified || (column < column_count && filter.admits(column));
      bool damaged = false;
      for (std::uint64_t k = 0; k < count && !damaged; ++k) {
        std::uint64_t skip;
        damaged = !read(skip);
      }
      if (damaged) {
        if (qualified) out.push_back(static_cast<std::int64_t>(rowid));
        return;
      }
    }
    if (qualified) out.push_back(static_cast<std::int64_t>(rowid));
    if (p >= bytes.size()) return;
  }
}

}  // namespace

Result<PhraseHits> phrase_hits(const Phrase& phrase, DoclistSource& source, std::uint64_t column_count) {
  // A phrase of several terms decodes only the rows every term holds.
  std::vector<std::vector<ByteVec>> fetched;
  std::optional<Rowids> candidates;
  if (phrase.terms.size() > 1) {
    for (const Term& t : phrase.terms) {
      QV_TRY(auto doclists, source.doclists(t));
      if (doclists.empty()) return PhraseHits{};
      Rowids rows;
      for (const ByteVec& d : doclists) {
        Rowids more = index::doclist_rowids(d);
        rows.insert(rows.end(), more.begin(), more.end());
      }
      std::sort(rows.begin(), rows.end());
      rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
      candidates = candidates ? intersect(*candidates, rows) : std::move(rows);
      fetched.push_back(std::move(doclists));
      if (candidates->empty()) return PhraseHits{};
    }
  }
  PhraseHits acc;
  for (std::size_t i = 0; i < phrase.terms.size(); ++i) {
    std::vector<ByteVec> doclists;
    if (candidates) {
      doclists = std::move(fetched[i]);
    } else {
      QV_TRY(doclists, source.doclists(phrase.terms[i]));
    }
    if (doclists.empty()) return PhraseHits{};
    std::vector<index::DoclistEntry> entries =
        candidates ? entries_among(doclists, *candidates) : merged_entries(doclists);
    if (!std::is_sorted(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.rowid < b.rowid; })) {
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.rowid < b.rowid; });
    }
    // The term's rows in ascending order, each with its admitted columns'
    // candidate starts (positions less the term's place in the phrase).
    std::vector<std::pair<std::int64_t, std::vector<ColumnHits>>> term;
    for (auto& entry : entries) {
      std::vector<ColumnHits> columns;
      for (auto& block : entry.hits) {
        if (block.column >= column_count || !phrase.filter.admits(block.column)) continue;
        ColumnHits starts{block.column, {}};
        if (i == 0) {
          starts.positions = std::move(block.positions);
        } else {
          for (std::uint32_t p : block.positions) {
            if (p >= i) starts.positions.push_back(static_cast<std::uint32_t>(p - i));
          }
        }
        if (!starts.positions.empty()) columns.push_back(std::move(starts));
      }
      if (columns.empty()) continue;
      if (!term.empty() && term.back().first == entry.rowid) {
        std::move(columns.begin(), columns.end(), std::back_inserter(term.back().second));
      } else {
        term.emplace_back(entry.rowid, std::move(columns));
      }
    }
    if (i == 0) {
      for (auto& [rowid, columns] : term) acc.emplace_hint(acc.end(), rowid, std::move(columns));
    } else {
      // Both lists ascend: one walk keeps the accumulated rows the term holds.
      auto it = acc.begin();
      for (auto& [rowid, other] : term) {
        while (it != acc.end() && it->first < rowid) it = acc.erase(it);
        if (it == acc.end()) break;
        if (it->first != rowid) continue;
        auto& columns = it->second;
        for (auto& col : columns) {
          auto same = std::find_if(other.begin(), other.end(), [&](const ColumnHits& h) { return h.column == col.column; });
          if (same == other.end()) {
            col.positions.clear();
            continue;
          }
          std::vector<std::uint32_t> kept;
          std::set_intersection(col.positions.begin(), col.positions.end(), same->positions.begin(),
                                same->positions.end(), std::back_inserter(kept));
          col.positions = std::move(kept);
        }
        std::erase_if(columns, [](const ColumnHits& h) { return h.positions.empty(); });
        it = columns.empty() ? acc.erase(it) : std::next(it);
      }
      acc.erase(it, acc.end());
    }
    if (acc.empty()) return acc;
  }
  if (phrase.initial) {
    for (auto it = acc.begin(); it != acc.end();) {
      std::erase_if(it->second, [](const ColumnHits& h) { return h.positions.front() != 0; });
      for (auto& h : it->second) h.positions.assign(1, 0);
      it = it->second.empty() ? acc.erase(it) : std::next(it);
    }
  }
  return acc;
}

bool near_matches(const std::vector<const std::vector<ColumnHits>*>& row_hits,
                  const std::vector<std::uint32_t>& lengths, std::uint32_t distance) {
  const std::size_t k = row_hits.size();
  std::vector<const std::vector<std::uint32_t>*> starts(k);
  for (std::uint64_t column = 0; column < 64; ++column) {
    bool every = true;
    for (std::size_t j = 0; j < k && every; ++j) {
      auto it = std::find_if(row_hits[j]->begin(), row_hits[j]->end(),
                             [&](const ColumnHits& h) { return h.column == column; });
      every = it != row_hits[j]->end();
      if (every) starts[j] = &it->positions;
    }
    if (!every) continue;
    // The occurrences match when, the last of them starting at m, each
    // phrase j has one starting at or before m and ending at most
    // `distance` tokens before m.
    for (std::size_t last = 0; last < k; ++last) {
      for (std::uint32_t m : *starts[last]) {
        bool all = true;
        for (std::size_t j = 0; j < k && all; ++j) {
          const auto& pos = *starts[j];
          auto after = std::upper_bound(pos.begin(), pos.end(), m);
          all = after != pos.begin() && add_u32(add_u32(*std::prev(after), lengths[j]), distance) >= m;
        }
        if (all) return true;
      }
    }
  }
  return false;
}

Result<Evaluation> evaluate(const Query& query, DoclistSource& source, std::uint64_t column_count) {
  Evaluation ev;
  ev.hits.reserve(query.phrases().size());
  for (const Phrase& p : query.phrases()) {
    QV_TRY(PhraseHits h, phrase_hits(p, source, column_count));
    ev.hits.push_back(std::move(h));
  }
  std::map<const QueryNode*, Rowids> node_rows;
  ev.rowids = evaluate_tree(query.tree(), [&](const QueryNode& n, std::size_t first) -> Rowids {
    if (first + n.phrases.size() > ev.hits.size()) return {};
    Rowids rows = rows_of(ev.hits[first]);
    if (n.kind == QueryNode::Kind::Phrase) return rows;
    for (std::size_t j = 1; j < n.phrases.size(); ++j) rows = intersect(rows, rows_of(ev.hits[first + j]));
    std::vector<std::uint32_t> lengths;
    for (const Phrase& p : n.phrases) lengths.push_back(static_cast<std::uint32_t>(p.terms.size()));
    std::vector<const std::vector<ColumnHits>*> row_hits(n.phrases.size());
    std::erase_if(rows, [&](std::int64_t rowid) {
      for (std::size_t j = 0; j < n.phrases.size(); ++j) row_hits[j] = &ev.hits[first + j].at(rowid);
      return !near_matches(row_hits, lengths, n.distance);
    });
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
  for (const Phrase& p : query.phrases()) {
    if (p.terms.size() != 1 || p.initial) return std::optional<Rowids>{};
  }
  if (holds_near(query.tree())) return std::optional<Rowids>{};
  std::vector<Rowids> lists;
  lists.reserve(query.phrases().size());
  for (const Phrase& p : query.phrases()) {
    QV_TRY(auto doclists, source.doclists(p.terms[0]));
    Rowids rows;
    for (const ByteVec& d : doclists) list_rows(d, p.filter, column_count, rows);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    lists.push_back(std::move(rows));
  }
  return std::optional<Rowids>(evaluate_tree(query.tree(), [&](const QueryNode&, std::size_t first) -> Rowids {
    return first < lists.size() ? lists[first] : Rowids{};
  }));
}

}  // namespace qv::vtab::fts5::expr
