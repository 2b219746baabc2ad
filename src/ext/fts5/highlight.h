#pragma once
// The text of a column with the query's phrases marked, whole (highlight)
// or a window of it (snippet).

#include <span>
#include <string>
#include <string_view>

#include "ext/fts5/query.h"
#include "ext/fts5/tokenize.h"

namespace qv::vtab::fts5::aux {

// By phrase number, the token positions where the phrase starts in a column,
// ascending, as the index holds them; when none are given, the phrases are
// found by matching the column's tokens term by term.
using PhraseStarts = std::span<const std::vector<std::uint32_t>>;

// Whether a token of the column text matches a query term.
bool token_matches(std::string_view token, const expr::Term& term);

// `tokens` are the spans of `text` under the table's tokenizer. A phrase is
// marked only where `counted` (by phrase number, empty for all) is set: the
// phrases whose matches count in the row (`Evaluation::matched`); matches
// that overlap are marked as one.
std::string highlight(std::string_view text, std::span<const tokenize::Span> tokens,
                      std::span<const expr::Phrase> phrases, std::span<const bool> counted, std::string_view open,
                      std::string_view close, PhraseStarts starts = {});

// A column a snippet may come from, with its spans under the table's tokenizer.
struct SnippetColumn {
  std::string_view text;
  std::span<const tokenize::Span> tokens;
  PhraseStarts starts = {};
};

// Where a snippet starts: the column (an index into the columns given) and
// the first token of its window.
struct SnippetChoice {
  std::size_t column = 0;
  std::size_t start = 0;
};

// The window of `window` tokens (1 to 64) that scores best: each phrase's
// first match inside it 1000, each further match 1, a window centred on the
// matches it holds, or one starting at the sentence a match stands in (100
// more, 120 when that is the column's first); the first column and the first
// window of equal scores win, the first column's start when nothing matches.
SnippetChoice choose_snippet(std::span<const SnippetColumn> columns, std::span<const expr::Phrase> phrases,
                             std::span<const bool> counted, std::size_t window);

// The window of `window` tokens (1 to 64) from token `start` of `text`, the
// counted phrases' matches marked (overlapping ones joined), the ellipsis
// before and after where the text is cut; the text before the first token
// and after the last shows when the window reaches them.
std::string snippet(std::string_view text, std::span<const tokenize::Span> tokens,
                    std::span<const expr::Phrase> phrases, std::span<const bool> counted, std::string_view open,
                    std::string_view close, std::string_view ellipsis, std::size_t window, std::size_t start,
                    PhraseStarts starts = {});

}  // namespace qv::vtab::fts5::aux
