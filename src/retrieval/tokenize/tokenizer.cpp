/*
 * Splits text at white space and turns each word into index terms. A word is trimmed to its core,
 * which is emitted whole when it looks like an address or a compound identifier; then each
 * alphanumeric run is lower-cased, filtered and stemmed. Stemming goes through the library loaded
 * at run time and falls back to the unstemmed piece when that is not available.
 */
#include "retrieval/tokenize/tokenizer.h"

#include <memory>

#include "retrieval/tokenize/snowball_library.h"
#include "retrieval/unicode.h"

namespace qv::retrieval::tokenize {

namespace {

// Entries are compared with lower-cased pieces before stemming. The fragments "s", "t" and "don"
// are here because an apostrophe splits a word: "don't" yields don and t, and both are dropped.
constexpr std::string_view kStopWords[] = {
    "i",       "me",     "my",      "myself", "we",      "our",     "ours",       "ourselves", "you",     "your",
    "yours",   "yourself", "yourselves", "he", "him",    "his",     "himself",    "she",       "her",     "hers",
    "herself", "it",     "its",     "itself", "they",    "them",    "their",      "theirs",    "themselves", "what",
    "which",   "who",    "whom",    "this",   "that",    "these",   "those",      "am",        "is",      "are",
    "was",     "were",   "be",      "been",   "being",   "have",    "has",        "had",       "having",  "do",
    "does",    "did",    "doing",   "a",      "an",      "the",     "and",        "but",       "if",      "or",
    "because", "as",     "until",   "while",  "of",      "at",      "by",         "for",       "with",    "about",
    "against", "between", "into",   "through", "during", "before",  "after",      "above",     "below",   "to",
    "from",    "up",     "down",    "in",     "out",     "on",      "off",        "over",      "under",   "again",
    "further", "then",   "once",    "here",   "there",   "when",    "where",      "why",       "how",     "all",
    "any",     "both",   "each",    "few",    "more",    "most",    "other",      "some",      "such",    "no",
    "nor",     "not",    "only",    "own",    "same",    "so",      "than",       "too",       "very",    "s",
    "t",       "can",    "will",    "just",   "don",     "should",  "now",
};
static_assert(std::size(kStopWords) == 127);

// Counted in bytes of UTF-8, not characters, for whole words and pieces alike.
constexpr std::size_t kMaxTermBytes = 64;

// A stemmer exists only after the library was loaded, so get() here returns the loaded table.
struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { SnowballLibrary::get().sb_stemmer_delete(s); }
};

bool is_separator(char32_t c) { return c == '-' || c == '.' || c == '/' || c == ':' || c == '_'; }

// Moves i past the character whatever the answer is.
bool alnum_at(std::string_view s, std::size_t& i) { return unicode::is_alphanumeric(unicode::next(s, i)); }

// The address test of a trimmed word.
bool is_address(std::string_view core) {
  if (core.size() < 5 || core.size() > kMaxTermBytes) return false;
  const std::size_t at = core.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = core.substr(0, at);
  const std::string_view domain = core.substr(at + 1);
  // Exactly one @ with something before it is accepted.
  if (domain.find('@') != std::string_view::npos || local.empty()) return false;
  bool local_alnum = false;
  // The local part may contain these five marks but needs at least one alphanumeric, so a part
  // made of punctuation alone fails.
  for (std::size_t i = 0; i < local.size();) {
    const char32_t c = unicode::next(local, i);
    if (unicode::is_alphanumeric(c)) {
      local_alnum = true;
    } else if (c != '\'' && c != '+' && c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  if (!local_alnum) return false;
  std::size_t labels = 0;
  std::string_view last;
  // Walks the dot-separated labels. An empty label, from a leading, trailing or doubled dot,
  // rejects the word; last ends up as the final label.
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? domain.npos : dot - start);
    if (label.empty()) return false;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels < 2) return false;
  for (std::size_t i = 0; i < domain.size();) {
    const char32_t c = unicode::next(domain, i);
    if (!unicode::is_alphanumeric(c) && c != '-' && c != '.') return false;
  }
  if (last.size() < 2) return false;
  for (std::size_t i = 0; i < last.size();) {
    if (!unicode::is_alphabetic(unicode::next(last, i))) return false;
  }
  return true;
}

// The identifier test of a trimmed word that is no address.
bool is_identifier(std::string_view core) {
  // Shorter words such as e.g are left to their pieces.
  if (core.size() < 4 || core.size() > kMaxTermBytes) return false;
  std::size_t separators = 0;
  bool underscore = false, letter = false, digit = false;
  for (std::size_t i = 0; i < core.size();) {
    const char32_t c = unicode::next(core, i);
    if (is_separator(c)) {
      ++separators;
      underscore = underscore || c == '_';
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else if (unicode::is_alphabetic(c)) {
      letter = true;
    }
  }
  if (separators == 0) return false;
  // A single separator is not enough unless it is an underscore or joins letters and digits. So
  // foo-bar and 3.14 fail, while user_name, ab1.2 and foo-bar-baz pass.
  return separators >= 2 || underscore || (letter && digit);
}

}  // namespace

std::string stem(std::string_view piece) {
  const SnowballLibrary& snowball = SnowballLibrary::get();
  if (!snowball.usable) return std::string(piece);
  // A stemmer keeps working state between calls, so each thread creates its own on first use and
  // no lock is needed. It is freed when the thread ends.
  thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer(snowball.sb_stemmer_new("english", "UTF_8"));
  if (!stemmer) return std::string(piece);
  const sb_symbol* out = snowball.sb_stemmer_stem(stemmer.get(), reinterpret_cast<const sb_symbol*>(piece.data()),
                                                  static_cast<int>(piece.size()));
  if (out == nullptr) return std::string(piece);
  // The result lies in a buffer owned by the stemmer and is overwritten by its next call, so it is
  // copied out at once.
  return std::string(reinterpret_cast<const char*>(out),
                     static_cast<std::size_t>(snowball.sb_stemmer_length(stemmer.get())));
}

Tokenizer Tokenizer::defaults() {
  Tokenizer t;
  t.stop_words_.reserve(std::size(kStopWords));
  // The set holds views, which stay valid because they point into string literals.
  for (std::string_view w : kStopWords) t.stop_words_.insert(w);
  return t;
}

void Tokenizer::word_terms(std::string_view word, std::vector<std::string>& out) const {
  // The core: the word without its leading and trailing non-alphanumerics.
  std::size_t begin = word.size(), end = 0;
  // begin starts at word.size() to mean that nothing was found yet, and end moves behind each
  // alphanumeric character. For "(foo)." this gives 1 and 4; for "---" begin stays above end and
  // the word yields nothing.
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t at = i;
    if (alnum_at(word, i)) {
      if (begin == word.size()) begin = at;
      end = i;
    }
  }
  if (begin >= end) return;
  const std::string_view core = word.substr(begin, end - begin);
  // The whole word is lower-cased but neither stemmed nor checked against the stop words, and it
  // comes ahead of its pieces.
  if (is_address(core) || is_identifier(core)) out.push_back(unicode::to_lower(core));
  // Pieces: the maximal runs of alphanumerics.
  for (std::size_t i = 0; i < word.size();) {
    std::size_t run_start = i;
    while (i < word.size()) {
      // Looks ahead on a copy, so i stays in front of the character that ends the run.
      std::size_t next = i;
      if (!alnum_at(word, next)) break;
      i = next;
    }
    if (i > run_start) {
      std::string lowered = unicode::to_lower(word.substr(run_start, i - run_start));
      // The size is tested after lower-casing, which can change the number of bytes.
      if (stop_words_.count(lowered) == 0 && lowered.size() <= kMaxTermBytes) out.push_back(stem(lowered));
    } else {
      // Without this step the outer loop would stay on the same character forever.
      unicode::next(word, i);  // skip one character that is not alphanumeric
    }
  }
}

std::vector<std::string> Tokenizer::terms(std::string_view text) const {
  std::vector<std::string> out;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    // Keeps the offset where the character starts, since next moves i past it; a word ends before
    // its white space, not after.
    const std::size_t at = i;
    const char32_t c = unicode::next(text, i);
    if (unicode::is_white_space(c)) {
      if (in_word) word_terms(text.substr(word_start, at - word_start), out);
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      word_start = at;
    }
  }
  // The last word has no white space behind it to trigger the call in the loop.
  if (in_word) word_terms(text.substr(word_start), out);
  return out;
}

}  // namespace qv::retrieval::tokenize
