#include "ext/fts5/highlight.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qv::vtab::fts5::aux {

bool token_matches(std::string_view token, const expr::Term& term) {
  return term.prefix ? token.starts_with(term.text) : token == term.text;
}

std::string highlight(std::string_view text, std::span<const tokenize::Span> tokens,
                      std::span<const expr::Phrase> phrases, std::span<const bool> counted, std::string_view open,
                      std::string_view close) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const expr::Phrase& phrase = phrases[i];
    const std::size_t n = phrase.terms.size();
    if (n == 0 || n > tokens.size() || (!counted.empty() && (i >= counted.size() || !counted[i]))) continue;
    for (std::size_t y = 0; y + n <= tokens.size();) {
      bool all = true;
      for (std::size_t j = 0; j < n && all; ++j) all = token_matches(tokens[y + j].text, phrase.terms[j]);
      if (all) {
        ranges.emplace_back(tokens[y].start, tokens[y + n - 1].end);
        y += n;
      } else {
        ++y;
      }
    }
  }
  std::sort(ranges.begin(), ranges.end());
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  std::string out;
  std::size_t offset = 0;
  bool retained = false;
  const auto piece = [&](std::size_t from, std::size_t to) {
    if (from <= to && to <= text.size()) out.append(text.substr(from, to - from));
  };
  for (const auto& [s, e] : ranges) {
    if (retained && s < offset) continue;
    retained = true;
    piece(offset, s);
    out.append(open);
    piece(s, e);
    out.append(close);
    offset = e;
  }
  if (offset <= text.size()) out.append(text.substr(offset));
  return out;
}

}  // namespace qv::vtab::fts5::aux
