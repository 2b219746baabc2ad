#pragma once
// The text of a column with the query's phrases marked: each run of tokens
// that matches a phrase term by term (a prefix term by its beginning) is
// wrapped in the open and close markers; of overlapping runs the first kept.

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

}  // namespace qv::vtab::fts5::aux
