// BM25 scores of single rows: the floored idf, small and empty totals, the
// weights, and phrases whose hits do not count in a row.

#include <gtest/gtest.h>

#include <cmath>

#include "ext/fts5/bm25.h"

namespace qv::vtab::fts5::bm25 {
namespace {

using expr::PhraseHits;

TEST(Fts5Bm25, ScoreRow) {
  // Phrase 0 occurs twice in column 0 and once in column 1 of row 7, in 2
  // of 10 rows; phrase 1 in 9 of 10 rows (idf floored).
  PhraseHits p0{{7, {{0, {0, 3}}, {1, {2}}}}, {8, {{0, {1}}}}};
  PhraseHits p1;
  for (std::int64_t r = 0; r < 9; ++r) {
    p1.start_row(r + 1);
    p1.add_block(1, std::vector<std::uint32_t>{0});
    p1.finish_row();
  }
  const std::vector<PhraseHits> hits{p0, p1};
  const index::Totals totals{{40, 60}, 10};
  const std::vector<std::uint64_t> sizes{4, 6};
  const double k = 1.2 * (0.25 + 0.75 * 10.0 / 10.0);
  const double idf0 = std::log((10 - 2 + 0.5) / 2.5);
  const double f0 = 3, f1 = 1;
  const double expected = -(idf0 * f0 * 2.2 / (f0 + k) + 0.000001 * f1 * 2.2 / (f1 + k));
  EXPECT_DOUBLE_EQ(score_row(7, hits, {}, 2, totals, sizes, {}), expected);
  // Weights scale each column's count; a column past them weighs 1.0.
  const double fw = 2 * 0.5 + 1 * 1.0;
  const std::vector<double> weights{0.5};
  EXPECT_DOUBLE_EQ(score_row(7, hits, {}, 2, totals, sizes, weights),
                   -(idf0 * fw * 2.2 / (fw + k) + 0.000001 * 2.2 / (1 + k)));
  // Only rows the matched lists name count a phrase.
  const std::vector<std::vector<std::int64_t>> matched{{7}, {}};
  EXPECT_DOUBLE_EQ(score_row(7, hits, matched, 2, totals, sizes, {}), -(idf0 * f0 * 2.2 / (f0 + k)));
  // No phrase: negative zero.
  const double none = score_row(7, hits, {}, 0, totals, sizes, {});
  EXPECT_TRUE(none == 0 && std::signbit(none));
  // No totals: avgdl 0 and K = 1.2; N' = 1, so idf is floored.
  EXPECT_DOUBLE_EQ(score_row(8, hits, {}, 1, index::empty_totals(2), sizes, {}), -(0.000001 * 2.2 / (1 + 1.2)));
}

}  // namespace
}  // namespace qv::vtab::fts5::bm25
