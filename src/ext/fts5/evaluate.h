#pragma once
// Runs a parsed MATCH query over a term index: the hits of every phrase (the
// rows, columns and start positions where it occurs under its column filter
// and initial rule) and the rowids the expression tree selects, ascending.
// A fast path gives the rowids alone for queries of one-term phrases.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "ext/fts5/doclist.h"
#include "ext/fts5/query.h"

namespace qv::vtab::fts5::expr {

using index::ColumnHits;

// Per row (ascending), the columns in which a phrase occurs with its starts,
// kept in three flat lists (rows, column blocks, positions) so that a phrase
// over most rows of a table costs no allocation per row.
class PhraseHits {
 public:
  struct Block {
    std::uint64_t column = 0;
    std::size_t begin = 0;  // its positions in `positions`
    std::size_t end = 0;
  };
  PhraseHits() = default;
  // Rows in ascending order, each with its columns (for tests).
  PhraseHits(std::initializer_list<std::pair<std::int64_t, std::vector<ColumnHits>>> rows);

  std::size_t size() const { return rowids_.size(); }
  bool empty() const { return rowids_.empty(); }
  std::span<const std::int64_t> rowids() const { return rowids_; }
  // The row's index, or none when the phrase does not occur there.
  std::optional<std::size_t> find(std::int64_t rowid) const;
  std::span<const Block> blocks(std::size_t row) const {
    return std::span<const Block>(blocks_).subspan(row_start_[row], row_start_[row + 1] - row_start_[row]);
  }
  std::span<const std::uint32_t> positions(const Block& block) const {
    return std::span<const std::uint32_t>(positions_).subspan(block.begin, block.end - block.begin);
  }
  // The row's columns as lists (none when the phrase does not occur there).
  std::vector<ColumnHits> columns_of(std::int64_t rowid) const;

  // Building, rows in ascending order: a row given the rowid of the row
  // before it continues that row; a row left without blocks is dropped.
  void start_row(std::int64_t rowid);
  void add_block(std::uint64_t column, std::span<const std::uint32_t> positions);
  void finish_row();

 private:
  std::vector<std::int64_t> rowids_;
  std::vector<std::size_t> row_start_{0};  // per row its first block; one more at the end
  std::vector<Block> blocks_;
  std::vector<std::uint32_t> positions_;
  bool open_ = false;
};

struct Evaluation {
  std::vector<std::int64_t> rowids;
  std::vector<PhraseHits> hits;  // by phrase number
  // By phrase number, the rows where the phrase occurs (bm25's count): the
  // size of its hits, unless those were kept to the rows of its NEAR group.
  std::vector<std::size_t> phrase_rows;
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
  // An exact term's doclist in the parts the source keeps it in, oldest
  // first: by rowid a later part's entry replaces an earlier one's, and an
  // entry without column blocks removes it. One part when the source keeps
  // (or combined) one; none when the term is absent.
  virtual Result<std::vector<ByteVec>> doclist_parts(const Term& term) { return doclists(term); }
};

Result<PhraseHits> phrase_hits(const Phrase& phrase, DoclistSource& source, std::uint64_t column_count);
// With `every_near_hit` false, the hits of a NEAR group's one-term phrases
// are kept to the rows where every phrase of the group occurs (all that the
// group's matching and ranking read); matchinfo needs them all.
Result<Evaluation> evaluate(const Query& query, DoclistSource& source, std::uint64_t column_count,
                            bool every_near_hit = true);
// The rowids without hits; none when a phrase has several terms or is
// initial, or the tree holds a NEAR group.
Result<std::optional<std::vector<std::int64_t>>> evaluate_rows(const Query& query, DoclistSource& source,
                                                               std::uint64_t column_count);

// One phrase's hits in one row: the row's index in them.
struct RowHits {
  const PhraseHits* hits = nullptr;
  std::size_t row = 0;
};

// Whether some column below 64 holds an occurrence of every phrase of a NEAR
// group with at most `distance` tokens (those of the group's other phrases
// included) between the end of each and the start of the last, given the
// phrases' hits in one row.
bool near_matches(std::span<const RowHits> row_hits,
                  const std::vector<std::uint32_t>& lengths, std::uint32_t distance);

}  // namespace qv::vtab::fts5::expr
