#include "ext/testing/fts5_memory_index.h"

namespace qv::ext::testing {

void Fts5MemoryIndex::add(std::int64_t rowid, const std::vector<std::optional<std::string>>& columns,
                          const vtab::fts5::tokenize::Tokenizer& tokenizer) {
  std::map<std::string, std::vector<vtab::fts5::index::ColumnHits>> hits;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (!columns[c]) continue;
    const auto tokens = tokenizer.tokens(*columns[c]);
    for (std::size_t p = 0; p < tokens.size(); ++p) {
      auto& blocks = hits[tokens[p]];
      if (blocks.empty() || blocks.back().column != c) blocks.push_back({c, {}});
      blocks.back().positions.push_back(static_cast<std::uint32_t>(p));
    }
  }
  for (const auto& [term, blocks] : hits) {
    auto last = last_rowid_.find(term);
    vtab::fts5::index::append_entry(doclists_[term], last == last_rowid_.end() ? 0 : last->second, rowid, blocks);
    last_rowid_[term] = rowid;
  }
}

Result<std::vector<ByteVec>> Fts5MemoryIndex::doclists(const vtab::fts5::expr::Term& term) {
  std::vector<ByteVec> out;
  if (!term.prefix) {
    auto it = doclists_.find(term.text);
    if (it != doclists_.end()) out.push_back(it->second);
    return out;
  }
  for (auto it = doclists_.lower_bound(term.text); it != doclists_.end() && it->first.starts_with(term.text); ++it)
    out.push_back(it->second);
  return out;
}

}  // namespace qv::ext::testing
