/*
 * Turns one row's phrase hits into a relevance number. The constructor of Scorer fixes each
 * phrase's idf and the mean row length; score then looks the row up in the phrase's hits and in
 * its matched list and adds up the weighted parts. Both lists must be in ascending rowid order,
 * since the lookups are binary searches that resume from saved positions. score_row builds a
 * Scorer for a single row.
 */
#include "ext/fts5/bm25.h"

#include <algorithm>
#include <cmath>

namespace qv::vtab::fts5::bm25 {

double score_row(std::int64_t rowid, std::span<const expr::PhraseHits> hits,
                 std::span<const std::vector<std::int64_t>> matched, std::size_t phrase_count,
                 const index::Totals& totals, std::span<const std::uint64_t> sizes, std::span<const double> weights,
                 std::span<const std::size_t> phrase_rows) {
  return Scorer(hits, matched, phrase_count, totals, phrase_rows).score(rowid, sizes, weights);
}

Scorer::Scorer(std::span<const expr::PhraseHits> hits, std::span<const std::vector<std::int64_t>> matched,
               std::size_t phrase_count, const index::Totals& totals, std::span<const std::size_t> phrase_rows)
    : hits_(hits), matched_(matched), phrase_count_(phrase_count) {
  const std::int64_t n_rows = totals.rows;
  const double n_prime = static_cast<double>(n_rows >= 2 ? n_rows : 1);
  std::int64_t tokens = 0;
  for (std::int64_t c : totals.column_tokens) tokens += c;
  avgdl_ = n_rows > 0 ? static_cast<double>(tokens) / static_cast<double>(n_rows) : 0.0;
  const std::size_t counted = std::min(phrase_count_, hits_.size());
  for (std::size_t i = 0; i < counted; ++i) {
    const double n = static_cast<double>(i < phrase_rows.size() ? phrase_rows[i] : hits_[i].size());
    double idf = std::log((n_prime - n + 0.5) / (n + 0.5));
    // The test is negated so that NaN also ends at the floor. With 10 rows, n = 2 gives ln(8.5 /
    // 2.5) = 1.22, n = 6 gives a negative log, and n = 11 takes the log of a negative number.
    if (!(idf > 0.000001)) idf = 0.000001;
    idf_.push_back(idf);
  }
  hit_at_.assign(counted, 0);
  matched_at_.assign(counted, 0);
}

double Scorer::score(std::int64_t rowid, std::span<const std::uint64_t> sizes, std::span<const double> weights) {
  std::uint64_t dl_sum = 0;
  for (std::uint64_t s : sizes) dl_sum += s;
  const double dl = static_cast<double>(dl_sum);
  // A row of average length gets k = 1.2, one twice as long 2.1, so long rows need more hits for
  // the same score.
  const double k = avgdl_ > 0 ? 1.2 * (0.25 + 0.75 * dl / avgdl_) : 1.2;
  if (phrase_count_ == 0) return -0.0;
  // Rows asked in ascending order go on from where the last one was found.
  if (!asked_ || rowid < last_rowid_) {
    std::fill(hit_at_.begin(), hit_at_.end(), 0);
    std::fill(matched_at_.begin(), matched_at_.end(), 0);
  }
  asked_ = true;
  last_rowid_ = rowid;
  double score = 0;
  for (std::size_t i = 0; i < idf_.size(); ++i) {
    const auto rows = hits_[i].rowids();
    const auto row = std::lower_bound(rows.begin() + static_cast<std::ptrdiff_t>(hit_at_[i]), rows.end(), rowid);
    // Saved even on a miss: it is the first row not below rowid, so a later, higher rowid cannot
    // lie before it.
    hit_at_[i] = static_cast<std::size_t>(row - rows.begin());
    if (row == rows.end() || *row != rowid) continue;
    if (!matched_.empty()) {
      if (i >= matched_.size()) continue;
      const auto& allowed = matched_[i];
      const auto at = std::lower_bound(allowed.begin() + static_cast<std::ptrdiff_t>(matched_at_[i]), allowed.end(), rowid);
      matched_at_[i] = static_cast<std::size_t>(at - allowed.begin());
      if (at == allowed.end() || *at != rowid) continue;
    }
    double f = 0;
    for (const expr::PhraseHits::Block& column : hits_[i].blocks(hit_at_[i])) {
      const double w = column.column < weights.size() ? weights[column.column] : 1.0;
      f += static_cast<double>(column.end - column.begin) * w;
    }
    // With f = 1 and k = 1.2 the phrase adds exactly its idf; with f = 3 it adds 1.57 times that.
    score += idf_[i] * (f * 2.2) / (f + k);
  }
  return -score;
}

}  // namespace qv::vtab::fts5::bm25
