#include "ext/fts5/highlight.h"

#include <algorithm>
#include <cstdint>
#include <optional>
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

// Where the counted phrases match, by token position: each phrase's matches
// (term by term), in position order, those at one position by phrase number.
struct Instance {
  std::size_t offset = 0;
  std::size_t phrase = 0;
  std::size_t size = 0;
};

std::vector<Instance> instances(std::span<const tokenize::Span> tokens, std::span<const expr::Phrase> phrases,
                                std::span<const bool> counted, PhraseStarts starts) {
  std::vector<Instance> out;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const std::size_t n = phrases[i].terms.size();
    if (n == 0 || n > tokens.size() || !counts(counted, i)) continue;
    if (!starts.empty()) {
      if (i >= starts.size()) continue;
      for (const std::uint32_t at : starts[i]) {
        if (at < tokens.size()) out.push_back({at, i, n});
      }
      continue;
    }
    for (std::size_t y = 0; y + n <= tokens.size(); ++y) {
      bool all = true;
      for (std::size_t j = 0; j < n && all; ++j) all = token_matches(tokens[y + j].text, phrases[i].terms[j]);
      if (all) out.push_back({y, i, n});
    }
  }
  std::sort(out.begin(), out.end(), [](const Instance& a, const Instance& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.phrase < b.phrase;
  });
  return out;
}

// The token ranges to mark, first and last token, overlapping matches joined.
std::vector<std::pair<std::size_t, std::size_t>> marked_runs(std::span<const Instance> found) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (const Instance& at : found) {
    const std::size_t last = at.offset + at.size - 1;
    if (!runs.empty() && at.offset <= runs.back().second) {
      runs.back().second = std::max(runs.back().second, last);
    } else {
      runs.emplace_back(at.offset, last);
    }
  }
  return runs;
}

// The text with the runs marked up to where the last token rendered ends,
// with what follows it when `rest`; with a range, only its tokens [first,
// last], and the text before the first token only when the range starts there.
std::string render(std::string_view text, std::span<const tokenize::Span> tokens,
                   std::span<const std::pair<std::size_t, std::size_t>> runs, std::string_view open,
                   std::string_view close, std::optional<std::pair<std::size_t, std::size_t>> range, bool rest) {
  std::string out;
  std::size_t offset = 0;
  std::size_t run = 0;
  if (range) {
    while (run < runs.size() && runs[run].first < range->first) ++run;
  }
  const auto piece = [&](std::size_t from, std::size_t to) { append_piece(out, text, from, to); };
  for (std::size_t pos = 0; pos < tokens.size(); ++pos) {
    const tokenize::Span& token = tokens[pos];
    if (range) {
      if (pos < range->first || pos > range->second) continue;
      if (range->first > 0 && pos == range->first) offset = token.start;
    }
    if (run < runs.size() && pos == runs[run].first) {
      piece(offset, token.start);
      out.append(open);
      offset = token.start;
    }
    if (run < runs.size() && pos == runs[run].second) {
      if (range && runs[run].first < range->first) out.append(open);
      piece(offset, token.end);
      out.append(close);
      offset = token.end;
      ++run;
    }
    if (range && pos == range->second) {
      piece(offset, token.end);
      offset = token.end;
      if (run < runs.size() && pos >= runs[run].first && pos < runs[run].second) out.append(close);
    }
  }
  if (rest && offset <= text.size()) out.append(text.substr(offset));
  return out;
}

// The token positions where a sentence starts: the first token, and each
// token after a '.' or ':' and white space.
std::vector<std::size_t> sentence_starts(std::string_view text, std::span<const tokenize::Span> tokens) {
  std::vector<std::size_t> out;
  for (std::size_t pos = 0; pos < tokens.size(); ++pos) {
    if (pos == 0) {
      out.push_back(0);
      continue;
    }
    std::size_t i = tokens[pos].start;
    bool spaced = false;
    char c = 0;
    while (i > 0) {
      c = text[i - 1];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      spaced = true;
      --i;
    }
    if (spaced && i > 0 && (c == '.' || c == ':')) out.push_back(pos);
  }
  return out;
}

// The score of the window of `window` tokens from `from`: 1000 for each
// phrase's first match inside it, 1 for every further one; and where a
// window centred on those matches would start.
struct WindowScore {
  std::int64_t score = 0;
  std::int64_t centred = 0;
};

WindowScore window_score(std::span<const Instance> found, std::size_t phrase_count, std::int64_t size,
                         std::int64_t from, std::int64_t window) {
  std::vector<bool> seen(phrase_count, false);
  WindowScore out;
  std::int64_t first = -1, last = 0;
  for (const Instance& at : found) {
    const auto offset = static_cast<std::int64_t>(at.offset);
    if (offset < from || offset >= from + window) continue;
    out.score += seen[at.phrase] ? 1 : 1000;
    seen[at.phrase] = true;
    if (first < 0) first = offset;
    last = offset + static_cast<std::int64_t>(at.size);
  }
  std::int64_t adjusted = first - (window - (last - first)) / 2;
  if (adjusted + window > size) adjusted = size - window;
  out.centred = std::max<std::int64_t>(adjusted, 0);
  return out;
}

}  // namespace

std::string highlight(std::string_view text, std::span<const tokenize::Span> tokens,
                      std::span<const expr::Phrase> phrases, std::span<const bool> counted, std::string_view open,
                      std::string_view close, PhraseStarts starts) {
  return render(text, tokens, marked_runs(instances(tokens, phrases, counted, starts)), open, close, std::nullopt,
                true);
}

SnippetChoice choose_snippet(std::span<const SnippetColumn> columns, std::span<const expr::Phrase> phrases,
                             std::span<const bool> counted, std::size_t window) {
  const auto w = static_cast<std::int64_t>(std::clamp<std::size_t>(window, 1, 64));
  SnippetChoice best;
  if (!columns.empty()) best.column = 0;
  std::int64_t best_score = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const SnippetColumn& column = columns[c];
    const auto found = instances(column.tokens, phrases, counted, column.starts);
    const auto size = static_cast<std::int64_t>(column.tokens.size());
    const auto starts = sentence_starts(column.text, column.tokens);
    for (const Instance& at : found) {
      const auto offset = static_cast<std::int64_t>(at.offset);
      const WindowScore centred = window_score(found, phrases.size(), size, offset, w);
      if (centred.score > best_score) {
        best_score = centred.score;
        best = {c, static_cast<std::size_t>(centred.centred)};
      }
      if (starts.empty() || size <= w) continue;
      std::size_t j = 0;
      while (j + 1 < starts.size() && static_cast<std::int64_t>(starts[j + 1]) <= offset) ++j;
      const auto sentence = static_cast<std::int64_t>(starts[j]);
      if (sentence >= offset) continue;
      const std::int64_t score =
          window_score(found, phrases.size(), size, sentence, w).score + (sentence == 0 ? 120 : 100);
      if (score > best_score) {
        best_score = score;
        best = {c, starts[j]};
      }
    }
  }
  return best;
}

std::string snippet(std::string_view text, std::span<const tokenize::Span> tokens,
                    std::span<const expr::Phrase> phrases, std::span<const bool> counted, std::string_view open,
                    std::string_view close, std::string_view ellipsis, std::size_t window, std::size_t start,
                    PhraseStarts starts) {
  const std::size_t w = std::clamp<std::size_t>(window, 1, 64);
  const auto runs = marked_runs(instances(tokens, phrases, counted, starts));
  std::string out;
  if (start > 0) out.append(ellipsis);
  const std::pair<std::size_t, std::size_t> range{start, start + w - 1};
  // A window that reaches the last token shows the text after it.
  const bool to_end = range.second + 1 >= tokens.size();
  out += render(text, tokens, runs, open, close, range, to_end);
  if (!to_end) out.append(ellipsis);
  return out;
}

}  // namespace qv::vtab::fts5::aux
