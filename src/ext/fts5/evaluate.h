#pragma once
// Runs a parsed MATCH query over a term index: the hits of every phrase (the
// rows, columns and start positions where it occurs under its column filter
// and initial rule) and the rowids the expression tree selects, ascending.
// A fast path gives the rowids alone for queries of one-term phrases.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "ext/fts5/doclist.h"
#include "ext/fts5/query.h"

namespace qv::vtab::fts5::expr {

using index::ColumnHits;

// Per row (ascending), the columns in which a phrase occurs with its starts.
using PhraseHits = std::map<std::int64_t, std::vector<ColumnHits>>;

struct Evaluation {
  std::vector<std::int64_t> rowids;
  std::vector<PhraseHits> hits;  // by phrase number
  // By phrase number, the rows (ascending) in which the phrase's node and
  // every node above it match: where its hits count for ranking. A phrase
  // under a NOT's right side, or in an AND that fails in a row, has hits
  // there that do not count, as in SQLite.
  std::vector<std::vector<std::int64_t>> matched;
};

// Where the evaluator reads doclists: an exact term gives its doclist or none;
// a prefix term the doclists of every indexed term beginning with it, in
// term order.
class DoclistSource {
 public:
  virtual ~DoclistSource() = default;
  virtual Result<std::vector<ByteVec>> doclists(const Term& term) = 0;
};

Result<PhraseHits> phrase_hits(const Phrase& phrase, DoclistSource& source, std::uint64_t column_count);
Result<Evaluation> evaluate(const Query& query, DoclistSource& source, std::uint64_t column_count);
// The rowids without hits; none when a phrase has several terms or is
// initial, or the tree holds a NEAR group.
Result<std::optional<std::vector<std::int64_t>>> evaluate_rows(const Query& query, DoclistSource& source,
                                                               std::uint64_t column_count);

// Whether some column below 64 holds an occurrence of every phrase of a NEAR
// group with at most `distance` tokens (those of the group's other phrases
// included) between the end of each and the start of the last, given the
// phrases' hits in one row.
bool near_matches(const std::vector<const std::vector<ColumnHits>*>& row_hits,
                  const std::vector<std::uint32_t>& lengths, std::uint32_t distance);

}  // namespace qv::vtab::fts5::expr
