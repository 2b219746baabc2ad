#pragma once
// The full-text tokenizers: unicode61 (the default), ascii and porter (a
// Snowball English stemmer over another tokenizer). A tokenizer splits a text
// into folded tokens, with their byte spans where asked; the word splitter
// here also reads the module's column definitions and `tokenize=` values.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ext/fts5/unicode61_chars.h"

struct sb_stemmer;

namespace qv::vtab::fts5::tokenize {

// Unicode White_Space.
bool is_white_space(char32_t c);

// Reads the quoted text opening at text[i] up to the same quote character,
// a doubled quote standing for one, into `out`; moves `i` past it. False
// when the text ends first.
bool read_quoted(std::string_view text, std::size_t& i, std::string& out);

// Words split at white space, with '...', "..." and `...` quoting (a doubled
// quote inside stands for one); empty words are dropped.
std::vector<std::string> split_words(std::string_view text);

// The words of a `tokenize=` value: trimmed, one enclosing pair of quotes or
// brackets removed, split into words; "unicode61" when no word is left.
std::vector<std::string> parse_tokenize_value(std::string_view value);

// A token and where it came from: byte offsets into the text as UTF-8
// (invalid sequences replaced by U+FFFD), the end exclusive.
struct Span {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

class Tokenizer {
 public:
  enum class Kind { Unicode61, Ascii, Porter };

  // A default unicode61 tokenizer.
  Tokenizer();
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The tokenizer a `tokenize=` value's words name; an unknown kind fails with
  // code 21 and the feature text "the fts5 tokenizer {name}".
  static Result<Tokenizer> named(std::span<const std::string> words);

  // The same tokenizer with a stemmer of its own, for use on another cursor.
  Tokenizer clone() const;

  Kind kind() const { return kind_; }
  bool is_token_char(char32_t c) const;
  // A token character, or a diacritic, which goes on a token it does not open.
  bool continues_token(char32_t c) const;
  void fold_into(char32_t c, std::string& out) const;

  std::vector<std::string> tokens(std::string_view bytes) const;
  std::vector<Span> spans(std::string_view bytes) const;

 private:
  struct StemmerDeleter {
    void operator()(sb_stemmer* s) const;
  };

  // The kind that tests and folds characters: this one, or the innermost
  // tokenizer a porter wraps.
  const Tokenizer& base() const;
  // Calls emit(folded text, start, end) for every token of the text.
  template <class Emit>
  void walk(std::string_view bytes, Emit&& emit) const;
  std::string stem(const std::string& word) const;
  static constexpr std::array<bool, 128> ascii_alphanumerics() {
    std::array<bool, 128> out{};
    for (std::size_t c = 0; c < out.size(); ++c) {
      out[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    return out;
  }

  Kind kind_ = Kind::Unicode61;
  // is_token_char of every ASCII character, for texts of ASCII alone.
  std::array<bool, 128> ascii_token_ = ascii_alphanumerics();
  std::u32string tokenchars_;
  std::u32string separators_;
  DiacriticRemoval remove_diacritics_ = DiacriticRemoval::Single;
  // A porter: how many porters the words named in a row, and the tokenizer they wrap.
  std::size_t layers_ = 0;
  std::unique_ptr<Tokenizer> inner_;
  std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer_;
};

}  // namespace qv::vtab::fts5::tokenize
