/*
 * Splits a row's texts into tokens, gathers the hits by term and appends one entry per term to
 * that term's doclist, keeping token counts per row and in total. Lookups hand out copies of the
 * doclists: at most one for an exact term, one per matching term for a prefix.
 */
#include "ext/testing/fts5_memory_index.h"

#include <algorithm>

namespace qv::ext::testing {

void Fts5MemoryIndex::add(std::int64_t rowid, const std::vector<std::optional<std::string>>& columns,
                          const vtab::fts5::tokenize::Tokenizer& tokenizer) {
  std::map<std::string, std::vector<vtab::fts5::index::ColumnHits>> hits;
  auto& sizes = sizes_[rowid];
  sizes.assign(columns.size(), 0);
  totals_.column_tokens.resize(std::max(totals_.column_tokens.size(), columns.size()));
  totals_.rows = vtab::fts5::index::add_count(totals_.rows, 1);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (!columns[c]) continue;
    const auto tokens = tokenizer.tokens(*columns[c]);
    sizes[c] = tokens.size();
    totals_.column_tokens[c] = vtab::fts5::index::add_count(totals_.column_tokens[c], static_cast<std::int64_t>(tokens.size()));
    for (std::size_t p = 0; p < tokens.size(); ++p) {
      auto& blocks = hits[tokens[p]];
      // Tokens come column by column, so only the term's last block can be for column c; a new
      // column opens a new block.
      if (blocks.empty() || blocks.back().column != c) blocks.push_back({c, {}});
      blocks.back().positions.push_back(static_cast<std::uint32_t>(p));
    }
  }
  for (const auto& [term, blocks] : hits) {
    auto last = last_rowid_.find(term);
    // The entry is given the term's previous rowid, or 0 at its first row.
    vtab::fts5::index::append_entry(doclists_[term], last == last_rowid_.end() ? 0 : last->second, rowid, blocks);
    last_rowid_[term] = rowid;
  }
}

std::vector<std::uint64_t> Fts5MemoryIndex::sizes(std::int64_t rowid, std::size_t columns) const {
  auto it = sizes_.find(rowid);
  if (it == sizes_.end()) return std::vector<std::uint64_t>(columns, 0);
  auto out = it->second;
  out.resize(columns, 0);
  return out;
}

Result<std::vector<ByteVec>> Fts5MemoryIndex::doclists(const vtab::fts5::expr::Term& term) {
  std::vector<ByteVec> out;
  if (!term.prefix) {
    auto it = doclists_.find(term.text);
    if (it != doclists_.end()) out.push_back(it->second);
    return out;
  }
  // Terms sharing a prefix are adjacent in the sorted map, so the walk ends at the first that
  // differs.
  for (auto it = doclists_.lower_bound(term.text); it != doclists_.end() && it->first.starts_with(term.text); ++it)
    out.push_back(it->second);
  return out;
}

}  // namespace qv::ext::testing
