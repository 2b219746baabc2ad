/*
 * Reads a tokenizer setting and applies it to text, giving folded tokens with or without their
 * byte ranges. parse_tokenize_value cuts the setting into words and Tokenizer::named builds a
 * tokenizer from them. Both tokens and spans run the same walk, which finds and folds tokens by
 * the rules of the base tokenizer; a porter tokenizer then stems each one. Stemming goes through a
 * stemmer object owned by the tokenizer, so clone makes a new one for each copy.
 */
#include "ext/fts5/tokenize.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "ext/vtab/argument_text.h"
#include "retrieval/tokenize/snowball_library.h"
#include "scalar/json/utf8.h"
#include "value/encoding.h"

namespace qv::vtab::fts5::tokenize {

bool is_white_space(char32_t c) {
  // ASCII is settled without ICU: the space and 0x09 to 0x0D (tab to carriage return) count, other
  // control characters do not.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

namespace {

void append_utf8(std::string& out, char32_t c) {
  ByteVec bytes;
  encoding::push_utf8(bytes, c);
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Calls f(code point, byte offset, byte length) for every character of valid UTF-8.
template <class F>
void each_char(std::string_view text, F&& f) {
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    // An ASCII byte is a whole character, so the decoder is skipped for it.
    if (b < 0x80) {
      f(static_cast<char32_t>(b), pos, std::size_t{1});
      ++pos;
      continue;
    }
    const auto cp = encoding::next_utf8(bytes, pos);
    f(static_cast<char32_t>(cp->value), pos, cp->length);
    pos += cp->length;
  }
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  each_char(text, [&](char32_t c, std::size_t, std::size_t) { out.push_back(c); });
  return out;
}

// Changes only A to Z, by adding 32 ('P' is 80, 'p' is 112). Bytes of longer UTF-8 sequences pass
// untouched, and the locale plays no part.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

}  // namespace

// Needs `i` on the opening quote and appends to `out` without clearing it. A doubled quote stands
// for one: from `'a''b' c` it appends a'b and leaves `i` at 6, just past the closing quote. When
// the text ends first it returns false, with `i` at the end and `out` holding what was read.
bool read_quoted(std::string_view text, std::size_t& i, std::string& out) {
  const char quote = text[i];
  for (++i; i < text.size(); ++i) {
    if (text[i] != quote) {
      out.push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == quote) {
      out.push_back(quote);
      ++i;
    } else {
      ++i;
      return true;
    }
  }
  return false;
}

// White space and quotes both end the word in progress, so `a'b'c` gives a, b and c. Quoted text
// keeps its spaces as one word, and empty words are dropped.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  const auto finish = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has no specified value, so it is cleared before the next word is built
    // in it.
    word.clear();
  };
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char ch = text[i];
    if (ch == '"' || ch == '\'' || ch == '`') {
      finish();
      // The result is not looked at: an unclosed quote takes the rest of the text as the last
      // word.
      read_quoted(text, i, word);
      finish();
      continue;
    }
    const auto cp = encoding::next_utf8(bytes, i);
    if (is_white_space(cp->value)) {
      finish();
    } else {
      word.append(text.substr(i, cp->length));
    }
    i += cp->length;
  }
  finish();
  return words;
}

// Takes off one pair of enclosing quotes or brackets before splitting: `"unicode61 tokenchars
// '-_'"` gives unicode61, tokenchars and -_. The length test keeps a lone quote from serving as
// both ends. A value without words means unicode61.
std::vector<std::string> parse_tokenize_value(std::string_view value) {
  std::string_view v = trim_unicode_space(value);
  if (v.size() >= 2) {
    const char open = v.front();
    const char close = v.back();
    if ((open == '"' && close == '"') || (open == '\'' && close == '\'') || (open == '[' && close == ']') ||
        (open == '`' && close == '`')) {
      v = v.substr(1, v.size() - 2);
    }
  }
  auto words = split_words(v);
  if (words.empty()) words.emplace_back("unicode61");
  return words;
}

void Tokenizer::StemmerDeleter::operator()(sb_stemmer* s) const {
  retrieval::tokenize::SnowballLibrary::get().sb_stemmer_delete(s);
}

Tokenizer::Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// The first word picks the kind, without regard to ASCII case, and the rest are its arguments. No
// words at all give a default-constructed tokenizer, which is also what a bare `porter` wraps.
Result<Tokenizer> Tokenizer::named(std::span<const std::string> words) {
  Tokenizer t;
  if (words.empty()) return t;
  const std::string name = ascii_lower(words[0]);
  if (name == "ascii") {
    t.kind_ = Kind::Ascii;
    return t;
  }
  if (name == "porter") {
    // Porters wrapping porters are one porter that stems as many times: the
    // wrapped tokenizer is built once, however long the chain.
    std::size_t layers = 1;
    while (layers < words.size() && ascii_lower(words[layers]) == "porter") ++layers;
    // For `porter porter ascii`, `layers` is 2 and the inner tokenizer is built from `ascii`
    // alone. The word after the chain is not porter, so this recursion goes one level deep.
    QV_TRY(Tokenizer inner, named(words.subspan(layers)));
    t.kind_ = Kind::Porter;
    t.layers_ = layers;
    t.inner_ = std::make_unique<Tokenizer>(std::move(inner));
    const retrieval::tokenize::SnowballLibrary& snowball = retrieval::tokenize::SnowballLibrary::get();
    if (snowball.usable) t.stemmer_.reset(snowball.sb_stemmer_new("english", "UTF_8"));
    // A null stemmer has two causes, told apart in the message: the library is not usable, or it
    // has no English stemmer.
    if (!t.stemmer_) {
      return fail(DbError::with_text(code::kError, "the porter tokenizer has no Snowball stemmer: " +
                                                       (snowball.usable ? std::string("no English stemmer")
                                                                        : snowball.failure)));
    }
    return t;
  }
  if (name == "unicode61" || name.empty()) {
    // Arguments come as key and value pairs. A last key without a value is not read, and a pair
    // with another key is passed over.
    for (std::size_t k = 1; k + 1 < words.size(); k += 2) {
      const std::string key = ascii_lower(words[k]);
      const std::string& value = words[k + 1];
      if (key == "tokenchars") {
        // Repeated options add up: two tokenchars pairs give the union of their characters.
        t.tokenchars_ += code_points(value);
      } else if (key == "separators") {
        t.separators_ += code_points(value);
      } else if (key == "remove_diacritics") {
        const std::string_view mode = trim_unicode_space(value);
        // Values other than 0 and 2 mean Single.
        t.remove_diacritics_ = mode == "0"   ? DiacriticRemoval::Keep
                               : mode == "2" ? DiacriticRemoval::All
                                             : DiacriticRemoval::Single;
      }
    }
    // Must follow the option loop, since is_token_char consults both character sets. With '-' in
    // tokenchars its entry becomes true, and the ASCII path of walk keeps `a-b` as one token.
    for (std::size_t c = 0; c < t.ascii_token_.size(); ++c) t.ascii_token_[c] = t.is_token_char(static_cast<char32_t>(c));
    return t;
  }
  std::string message = "the new engine's physical pass does not handle the fts5 tokenizer " + name + " yet";
  DbError error = DbError::with_text(code::kMisuse, message);
  error.context_mut().detail = std::move(message);
  error.context_mut().feature = "the fts5 tokenizer " + name;
  return fail(std::move(error));
}

// The settings are copied, and so is the ASCII table instead of being worked out again. The
// wrapped tokenizer is cloned in turn, and the copy gets a stemmer of its own because the
// original's has a single owner.
Tokenizer Tokenizer::clone() const {
  Tokenizer t;
  t.kind_ = kind_;
  t.ascii_token_ = ascii_token_;
  t.tokenchars_ = tokenchars_;
  t.separators_ = separators_;
  t.remove_diacritics_ = remove_diacritics_;
  t.layers_ = layers_;
  if (inner_) t.inner_ = std::make_unique<Tokenizer>(inner_->clone());
  // A tokenizer with a stemmer found the library usable.
  if (stemmer_) t.stemmer_.reset(retrieval::tokenize::SnowballLibrary::get().sb_stemmer_new("english", "UTF_8"));
  return t;
}

// Porter adds only stemming, so the rules for characters come from the tokenizer it wraps. A
// Porter must have `inner_` set, as named does, or the loop would follow a null pointer.
const Tokenizer& Tokenizer::base() const {
  const Tokenizer* t = this;
  while (t->kind_ == Kind::Porter) t = t->inner_.get();
  return *t;
}

// The order decides: separators win over tokenchars, so a character in both splits tokens, and
// both win over the built-in classes. The ascii kind looks at neither set and ends a token at any
// non-ASCII character.
bool Tokenizer::is_token_char(char32_t c) const {
  const Tokenizer& b = base();
  const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (b.kind_ == Kind::Ascii) return ascii_alnum;
  if (!b.separators_.empty() && b.separators_.find(c) != std::u32string::npos) return false;
  if (!b.tokenchars_.empty() && b.tokenchars_.find(c) != std::u32string::npos) return true;
  if (c < 0x80) return ascii_alnum;
  return unicode61_class(c) == CharClass::Token;
}

// A diacritic may carry on a token already open without being able to start one, so a mark
// following its letter does not split the word.
bool Tokenizer::continues_token(char32_t c) const {
  return is_token_char(c) || (base().kind_ != Kind::Ascii && unicode61_class(c) == CharClass::Diacritic);
}

void Tokenizer::fold_into(char32_t c, std::string& out) const {
  const Tokenizer& b = base();
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  if (b.kind_ == Kind::Ascii) {
    append_utf8(out, c);
    return;
  }
  const char32_t folded = unicode61_fold(c, b.remove_diacritics_);
  // A fold of 0 appends nothing: the character still lies within the token's range but leaves no
  // bytes in its text.
  if (folded != 0) append_utf8(out, folded);
}

// Calls `emit` with the folded token and its half-open byte range: `Hi, Bob` gives hi at 0 to 2
// and bob at 4 to 7. It does not stem; the callers do that.
template <class Emit>
void Tokenizer::walk(std::string_view bytes, Emit&& emit) const {
  const Tokenizer& b = base();
  std::string token;
  std::size_t start = 0;
  bool open = false;
  // A text of ASCII alone needs neither repair nor decoding, and folds by case alone.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (std::size_t pos = 0; pos < bytes.size(); ++pos) {
      const char c = bytes[pos];
      if (b.ascii_token_[static_cast<unsigned char>(c)]) {
        if (!open) {
          open = true;
          start = pos;
        }
        token.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      } else if (open) {
        open = false;
        emit(std::move(token), start, pos);
        token.clear();
      }
    }
    // A token that runs to the end meets no separator, so it is emitted here.
    if (open) emit(std::move(token), start, bytes.size());
    return;
  }
  // each_char needs valid UTF-8, so the text is repaired first. The offsets emitted from here on
  // count bytes of the repaired text.
  const std::string text = json::utf8::repair(bytes);
  each_char(text, [&](char32_t c, std::size_t pos, std::size_t) {
    // An open token is tested by the wider rule, a new one by the stricter.
    if (open ? b.continues_token(c) : b.is_token_char(c)) {
      if (!open) {
        open = true;
        start = pos;
      }
      b.fold_into(c, token);
    } else if (open) {
      open = false;
      emit(std::move(token), start, pos);
      token.clear();
    }
  });
  if (open) emit(std::move(token), start, text.size());
}

std::string Tokenizer::stem(const std::string& word) const {
  // Once a stem stems to itself, further layers change nothing.
  std::string s = word;
  const retrieval::tokenize::SnowballLibrary& snowball = retrieval::tokenize::SnowballLibrary::get();
  for (std::size_t layer = 0; layer < layers_; ++layer) {
    const sb_symbol* out = snowball.sb_stemmer_stem(stemmer_.get(), reinterpret_cast<const sb_symbol*>(s.data()),
                                                    static_cast<int>(s.size()));
    // No result from the stemmer leaves the word as the layers so far made it.
    if (out == nullptr) return s;
    // The output lies in the stemmer's own buffer, which the next call reuses, so it is copied at
    // once, with the length of that same call.
    std::string next(reinterpret_cast<const char*>(out),
                     static_cast<std::size_t>(snowball.sb_stemmer_length(stemmer_.get())));
    if (next == s) break;
    s = std::move(next);
  }
  return s;
}

std::vector<std::string> Tokenizer::tokens(std::string_view bytes) const {
  std::vector<std::string> out;
  // A guess of one token per four bytes, such as 101 for 400 bytes; a denser text only makes the
  // vector grow.
  out.reserve(bytes.size() / 4 + 1);
  walk(bytes, [&](std::string&& text, std::size_t, std::size_t) {
    // walk works by the base tokenizer's rules, so the outer kind alone decides whether to stem.
    out.push_back(kind_ == Kind::Porter ? stem(text) : std::move(text));
  });
  return out;
}

// The range covers the word as written, not its stem: with porter, `running` gives run at 0 to 7.
// The texts and their order match those of tokens.
std::vector<Span> Tokenizer::spans(std::string_view bytes) const {
  std::vector<Span> out;
  walk(bytes, [&](std::string&& text, std::size_t start, std::size_t end) {
    out.push_back(Span{kind_ == Kind::Porter ? stem(text) : std::move(text), start, end});
  });
  return out;
}

}  // namespace qv::vtab::fts5::tokenize
