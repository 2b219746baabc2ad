#pragma once
// BM25 ranking of full-text rows (k1 = 1.2, b = 0.75): the score of a row
// from its phrases' hits, the table's totals and the row's token counts per
// column; negative or zero, better rows lower.

#include <cstdint>
#include <span>
#include <vector>

#include "ext/fts5/doclist.h"
#include "ext/fts5/evaluate.h"

namespace qv::vtab::fts5::bm25 {

// The phrases counted are those of `hits`, up to `phrase_count`, in the rows
// `matched` lists for them (all rows when `matched` is empty); a column past
// the weights weighs 1.0. No phrase gives -0.0. A phrase's row count (for
// its idf) is `phrase_rows`' (`Evaluation::phrase_rows`), or the size of its
// hits when that is empty.
double score_row(std::int64_t rowid, std::span<const expr::PhraseHits> hits,
                 std::span<const std::vector<std::int64_t>> matched, std::size_t phrase_count,
                 const index::Totals& totals, std::span<const std::uint64_t> sizes, std::span<const double> weights,
                 std::span<const std::size_t> phrase_rows = {});

// score_row for many rows of one query: what does not change from row to
// row (each phrase's idf, the average row length) is worked out once, and
// rows asked in ascending order are found by walking forward. The hits,
// matched lists and totals must outlive it.
class Scorer {
 public:
  Scorer(std::span<const expr::PhraseHits> hits, std::span<const std::vector<std::int64_t>> matched,
         std::size_t phrase_count, const index::Totals& totals, std::span<const std::size_t> phrase_rows = {});
  double score(std::int64_t rowid, std::span<const std::uint64_t> sizes, std::span<const double> weights);

 private:
  std::span<const expr::PhraseHits> hits_;
  std::span<const std::vector<std::int64_t>> matched_;
  std::size_t phrase_count_ = 0;
  double avgdl_ = 0;
  std::vector<double> idf_;
  // Per phrase, where the last rows asked were found in its hits and matched list.
  std::vector<std::size_t> hit_at_;
  std::vector<std::size_t> matched_at_;
  std::int64_t last_rowid_ = 0;
  bool asked_ = false;
};

}  // namespace qv::vtab::fts5::bm25
