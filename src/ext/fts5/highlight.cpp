#include "ext/fts5/highlight.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qv::vtab::fts5::aux {

bool token_matches(std::string_view token, const expr::Term& term) {
  return term.prefix ? token.starts_with(term.text) : token == term.text;
}

namespace {

bool counts(std::span<const bool> counted, std::size_t phrase) {
  return counted.empty() || (phrase < counted.size() && counted[phrase]);
}

// The text from `from` to `to`, nothing when the range is inverted or runs past the text.
void append_piece(std::string& out, std::string_view text, std::size_t from, std::size_t to) {
  if (from <= to && to <= text.size()) out.append(text.substr(from, to - from));
}

}  // namespace

// Each run of tokens that matches a phrase term by term is wrapped in the
// markers; of overlapping runs the first is kept, the others dropped whole.
std::string highlight(std::string_view text, std::span<const tokenize::Span> tokens,
                      std::span<const expr::Phrase> phrases, std::span<const bool> counted, std::string_view open,
                      std::string_view close) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const expr::Phrase& phrase = phrases[i];
    const std::size_t n = phrase.terms.size();
    if (n == 0 || n > tokens.size() || !counts(counted, i)) continue;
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
  const auto piece = [&](std::size_t from, std::size_t to) { append_piece(out, text, from, to); };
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

std::string snippet(std::string_view text, std::span<const tokenize::Span> tokens,
                    std::span<const expr::Phrase> phrases, std::span<const bool> counted, std::string_view open,
                    std::string_view close, std::string_view ellipsis, std::size_t window) {
  if (tokens.empty()) return std::string(text);
  const std::size_t w = std::clamp<std::size_t>(window, 1, 64);
  std::vector<bool> hit(tokens.size(), false);
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    for (std::size_t i = 0; i < phrases.size() && !hit[k]; ++i) {
      if (!counts(counted, i)) continue;
      for (const expr::Term& term : phrases[i].terms) {
        if (token_matches(tokens[k].text, term)) {
          hit[k] = true;
          break;
        }
      }
    }
  }
  std::size_t best = 0, best_count = 0;
  const std::size_t last_start = tokens.size() > w ? tokens.size() - w : 0;
  for (std::size_t j = 0; j <= last_start; ++j) {
    const auto count = static_cast<std::size_t>(
        std::count(hit.begin() + static_cast<std::ptrdiff_t>(j),
                   hit.begin() + static_cast<std::ptrdiff_t>(std::min(j + w, tokens.size())), true));
    if (j == 0 || count > best_count) {
      best = j;
      best_count = count;
    }
  }
  const std::size_t h = std::min(best + w, tokens.size());
  // A window from the first token shows the text before it, and one to the
  // last token the text after it, as SQLite does.
  const std::size_t first = best == 0 ? 0 : tokens[best].start;
  const std::size_t last = h == tokens.size() ? text.size() : tokens[h - 1].end;
  std::string out;
  if (best > 0) out.append(ellipsis);
  std::size_t offset = first;
  for (std::size_t k = best; k < h; ++k) {
    if (!hit[k]) continue;
    append_piece(out, text, offset, tokens[k].start);
    out.append(open);
    append_piece(out, text, tokens[k].start, tokens[k].end);
    out.append(close);
    offset = tokens[k].end;
  }
  append_piece(out, text, offset, last);
  if (best + w < tokens.size()) out.append(ellipsis);
  return out;
}

}  // namespace qv::vtab::fts5::aux
