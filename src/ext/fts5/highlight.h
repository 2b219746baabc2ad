#pragma once
// The text of a column with the query's phrases marked, whole (highlight)
// or a window of it (snippet).

#include <span>
#include <string>
#include <string_view>

#include "ext/fts5/query.h"
#include "ext/fts5/tokenize.h"

namespace qv::vtab::fts5::aux {

// Whether a token of the column text matches a query term.
bool token_matches(std::string_view token, const expr::Term& term);

// `tokens` are the spans of `text` under the table's tokenizer. A phrase is
// marked only where `counted` (by phrase number, empty for all) is set: the
// phrases whose matches count in the row (`Evaluation::matched`).
std::string highlight(std::string_view text, std::span<const tokenize::Span> tokens,
                      std::span<const expr::Phrase> phrases, std::span<const bool> counted, std::string_view open,
                      std::string_view close);

// Up to `window` tokens of `text` (1 to 64), the window holding the most
// tokens that match a term of the counted phrases (the earliest of equals),
// those tokens marked, the ellipsis before and after where text is cut;
// the text before the first token and after the last shows when the window
// reaches them.
std::string snippet(std::string_view text, std::span<const tokenize::Span> tokens,
                    std::span<const expr::Phrase> phrases, std::span<const bool> counted, std::string_view open,
                    std::string_view close, std::string_view ellipsis, std::size_t window);

}  // namespace qv::vtab::fts5::aux
