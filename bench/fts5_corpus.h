#pragma once
// The full-text benchmarks' corpus: 100,000 generated documents (Zipf over
// 50,000 pronounceable words, a 5-word title and 20 to 80 body words).
//
//   QV_EXT_BENCH_SCALE=0.1 shrinks it (for a quick run).

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace qv::bench::fts5 {

inline double scale() {
  const char* s = std::getenv("QV_EXT_BENCH_SCALE");
  return s ? std::max(0.001, std::atof(s)) : 1.0;
}

struct Doc {
  std::string title;
  std::string body;
};

// Word r of the vocabulary: a pronounceable name, distinct per rank.
inline std::string word_of(std::size_t r) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa",
                                           "qu", "dor", "fen", "gal", "hul", "jin", "bex", "cyr", "wyn", "xan"};
  std::string out;
  do {
    out += kSyllables[r % 20];
    r /= 20;
  } while (r > 0);
  return out;
}

inline const std::vector<Doc>& corpus() {
  static const std::vector<Doc> docs = [] {
    const std::size_t words = 50000;
    std::vector<double> cdf(words);
    double sum = 0;
    for (std::size_t i = 0; i < words; ++i) cdf[i] = (sum += 1.0 / static_cast<double>(i + 1));
    std::vector<std::string> vocabulary(words);
    for (std::size_t i = 0; i < words; ++i) vocabulary[i] = word_of(i);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0, sum);
    const auto pick = [&]() -> const std::string& {
      return vocabulary[static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin())];
    };
    std::vector<Doc> out(static_cast<std::size_t>(100000 * scale()));
    for (Doc& d : out) {
      for (int i = 0; i < 5; ++i) d.title += (i ? " " : "") + pick();
      const int n = 20 + static_cast<int>(rng() % 61);
      for (int i = 0; i < n; ++i) d.body += (i ? " " : "") + pick();
    }
    return out;
  }();
  return docs;
}

}  // namespace qv::bench::fts5
