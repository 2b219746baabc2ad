#include "ext/fts5/bm25.h"

#include <algorithm>
#include <cmath>

namespace qv::vtab::fts5::bm25 {

double score_row(std::int64_t rowid, std::span<const expr::PhraseHits> hits,
                 std::span<const std::vector<std::int64_t>> matched, std::size_t phrase_count,
                 const index::Totals& totals, std::span<const std::uint64_t> sizes, std::span<const double> weights) {
  const std::int64_t n_rows = totals.rows;
  const double n_prime = static_cast<double>(n_rows >= 2 ? n_rows : 1);
  std::int64_t tokens = 0;
  for (std::int64_t c : totals.column_tokens) tokens += c;
  const double avgdl = n_rows > 0 ? static_cast<double>(tokens) / static_cast<double>(n_rows) : 0.0;
  std::uint64_t dl_sum = 0;
  for (std::uint64_t s : sizes) dl_sum += s;
  const double dl = static_cast<double>(dl_sum);
  const double k = avgdl > 0 ? 1.2 * (0.25 + 0.75 * dl / avgdl) : 1.2;
  if (phrase_count == 0) return -0.0;
  double score = 0;
  for (std::size_t i = 0; i < phrase_count && i < hits.size(); ++i) {
    const std::optional<std::size_t> row = hits[i].find(rowid);
    if (!row) continue;
    if (!matched.empty() && (i >= matched.size() || !std::binary_search(matched[i].begin(), matched[i].end(), rowid)))
      continue;
    const double n = static_cast<double>(hits[i].size());
    double idf = std::log((n_prime - n + 0.5) / (n + 0.5));
    if (!(idf > 0.000001)) idf = 0.000001;
    double f = 0;
    for (const expr::PhraseHits::Block& column : hits[i].blocks(*row)) {
      const double w = column.column < weights.size() ? weights[column.column] : 1.0;
      f += static_cast<double>(column.end - column.begin) * w;
    }
    score += idf * (f * 2.2) / (f + k);
  }
  return -score;
}

}  // namespace qv::vtab::fts5::bm25
