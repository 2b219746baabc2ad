#pragma once
// Turns text into the lexical terms the BM25 index stores and looks up: one
// whole-word term for addresses and compound identifiers, then the stemmed
// word pieces that are not stop words. Chunk text and query text pass through
// the same rules.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qv::retrieval::tokenize {

class Tokenizer {
 public:
  // The 127 built-in stop words and the Snowball English stemmer.
  static Tokenizer defaults();

  std::vector<std::string> terms(std::string_view text) const;
  std::vector<std::string> query_terms(std::string_view text) const { return terms(text); }

 private:
  Tokenizer() = default;
  void word_terms(std::string_view word, std::vector<std::string>& out) const;

  std::unordered_set<std::string_view> stop_words_;
};

// The Snowball English stem of a lower-cased piece (one stemmer per thread).
std::string stem(std::string_view piece);

}  // namespace qv::retrieval::tokenize
