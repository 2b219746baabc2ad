// The full-text tokenizers: word splitting, `tokenize=` values, character classes,
// folding, spans and the porter stemmer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ext/fts5/tokenize.h"

namespace qv::vtab::fts5::tokenize {
namespace {

using Words = std::vector<std::string>;

// For specs that must be accepted. The function returns a value, so it can't use ASSERT; specs
// expected to be refused go to Tokenizer::named directly.
Tokenizer make(const Words& words) {
  auto t = Tokenizer::named(words);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
  return std::move(*t);
}

// Takes the same two steps as a table's `tokenize=` option: the value is split into words, then
// the words name the tokenizer and its settings.
Tokenizer from_spec(std::string_view spec) { return make(parse_tokenize_value(spec)); }

// A quote opens a new word even in the middle of one, a doubled quote stands for one, and other
// kinds of quote inside are plain characters. Empty quoted words vanish, and an unclosed quote
// runs to the end of the text.
TEST(Fts5Tokenize, SplitWords) {
  const struct {
    std::string_view text;
    Words words;
  } kCases[] = {
      {"a  \"b c\" d", {"a", "b c", "d"}},
      {"x\"y\"z", {"x", "y", "z"}},
      {"'it''s'", {"it's"}},
      {"\"\" '' ``", {}},
      {"`a\"b'c` \"open to end", {"a\"b'c", "open to end"}},
      {"one\xE3\x80\x80two\ttree\n", {"one", "two", "tree"}},  // ideographic space separates
      {"", {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(split_words(c.text), c.words) << c.text;
}

TEST(Fts5Tokenize, TokenizeValues) {
  EXPECT_EQ(parse_tokenize_value("porter ascii"), (Words{"porter", "ascii"}));
  // Quotes around the whole value are removed before splitting, so this gives two words, whereas
  // split_words keeps a quoted "b c" as one.
  EXPECT_EQ(parse_tokenize_value(" \"porter ascii\" "), (Words{"porter", "ascii"}));
  EXPECT_EQ(parse_tokenize_value("[porter]"), (Words{"porter"}));
  EXPECT_EQ(parse_tokenize_value("unicode61 tokenchars '-_'"), (Words{"unicode61", "tokenchars", "-_"}));
  EXPECT_EQ(parse_tokenize_value(""), (Words{"unicode61"}));
  // A value that is empty once unquoted falls back to unicode61, just like no value at all.
  EXPECT_EQ(parse_tokenize_value("''"), (Words{"unicode61"}));
  EXPECT_EQ(from_spec("").kind(), Tokenizer::Kind::Unicode61);
  EXPECT_EQ(from_spec("ASCII").kind(), Tokenizer::Kind::Ascii);
  EXPECT_EQ(from_spec("porter").kind(), Tokenizer::Kind::Porter);
}

// The word after porter names the tokenizer it wraps, so in "porter tokenchars x" the refused name
// is tokenchars. Names are reported in lower case, as FOO shows.
TEST(Fts5Tokenize, UnknownKindIsRefused) {
  for (const auto& [spec, name] : {std::pair{"foo", "foo"}, std::pair{"porter tokenchars x", "tokenchars"},
                                   std::pair{"Porter FOO", "foo"}}) {
    auto t = Tokenizer::named(parse_tokenize_value(spec));
    ASSERT_FALSE(t.has_value()) << spec;
    EXPECT_EQ(t.error().extended_code, 21);
    // ASSERT rather than EXPECT, since the next line dereferences the pointer.
    ASSERT_NE(t.error().context_ptr(), nullptr);
    EXPECT_EQ(t.error().context_ptr()->feature, std::string("the fts5 tokenizer ") + name);
    EXPECT_EQ(t.error().message(),
              std::string("the new engine's physical pass does not handle the fts5 tokenizer ") + name + " yet");
    EXPECT_EQ(t.error().detail(), t.error().message());
  }
}

// When a character is set both ways the later setting wins: x as tokenchars and then as separators
// splits "axb". Setting names ignore case and unknown settings are skipped. The ascii kind splits
// at each accented letter, so "Café" leaves "caf". The invalid byte's literal is cut in two
// because the b after it would otherwise be read as part of the hex escape.
TEST(Fts5Tokenize, TokensByKind) {
  const struct {
    std::string_view spec;
    std::string_view text;
    Words tokens;
  } kCases[] = {
      {"", "Hello, World!", {"hello", "world"}},
      {"ascii", "Hello, World!", {"hello", "world"}},
      {"", "Café Ünïcödé", {"cafe", "unicode"}},
      {"unicode61 remove_diacritics 0", "Café Ünïcödé", {"café", "ünïcödé"}},
      {"unicode61 remove_diacritics ' 0 '", "é", {"é"}},
      {"unicode61 remove_diacritics 2", "é", {"e"}},
      {"ascii", "Café Ünïcödé", {"caf", "n", "c", "d"}},
      {"", "źle żółw opțiunea", {"zle", "zołw", "optiunea"}},
      {"", "ÆØÞ ŁĦ İx µſ", {"æøþ", "łħ", "ix", "μs"}},  // letters without a decomposition keep their form
      {"", "Ấp ệ x\u0301y \u0301z", {"ấp", "ệ", "xy", "z"}},  // two diacritics stay; a lone one joins, never opens
      {"unicode61 remove_diacritics 2", "Ấp ệ", {"ap", "e"}},
      {"unicode61 remove_diacritics 0", "x\u0301y İ", {"x\u0301y", "İ"}},
      {"", "हिन्दी", {"ह", "न", "द"}},  // vowel signs and the virama are marks, which separate
      {"", "ĳ œ ŋ", {"ĳ", "œ", "ŋ"}},
      {"", "ª² \xC2\xA9x", {"ª²", "x"}},  // ª and ² are token characters, © separates
      {"unicode61 tokenchars -", "e-mail", {"e-mail"}},
      {"", "e-mail", {"e", "mail"}},
      {"unicode61 separators x", "axb", {"a", "b"}},
      {"unicode61 tokenchars x separators x", "axb", {"a", "b"}},
      {"unicode61 tokenchars", "a-b", {"a", "b"}},  // a dangling key is ignored
      {"unicode61 TOKENCHARS - colour red", "a-b", {"a-b"}},
      {"", " ,.;! ", {}},
      {"", "a\xFF" "b", {"a", "b"}},  // invalid UTF-8 becomes U+FFFD, a separator
      {"porter", "Running runners", {"run", "runner"}},
      {"porter ascii", "Generously Café", {"generous", "caf"}},
      {"porter porter", "generalizations", {"general"}},
  };
  // A new tokenizer is built for each case, so no setting carries over to the next.
  for (const auto& c : kCases) EXPECT_EQ(from_spec(c.spec).tokens(c.text), c.tokens) << c.spec << " / " << c.text;
}

TEST(Fts5Tokenize, Spans) {
  // Offsets are bytes with an exclusive end: "Hello" covers 0 to 5, and "World" starts at 7, after
  // the comma and the space.
  EXPECT_EQ(from_spec("").spans("Hello, World!"), (std::vector<Span>{{"hello", 0, 5}, {"world", 7, 12}}));
  // The porter spans keep the unstemmed words' offsets.
  EXPECT_EQ(from_spec("porter").spans("Running runners"),
            (std::vector<Span>{{"run", 0, 7}, {"runner", 8, 15}}));
  // Offsets count bytes of the repaired text: the bad byte became three.
  EXPECT_EQ(from_spec("").spans("\xFF" "Éa"), (std::vector<Span>{{"ea", 3, 6}}));
}

TEST(Fts5Tokenize, ClonesStemIndependently) {
  const Tokenizer t = from_spec("porter");
  const Tokenizer c = t.clone();
  EXPECT_EQ(c.kind(), Tokenizer::Kind::Porter);
  EXPECT_EQ(t.tokens("connections"), c.tokens("connections"));
  // The comparison above would also pass if neither copy stemmed, so the expected stem is checked
  // as well.
  EXPECT_EQ(c.tokens("connections"), (Words{"connect"}));
}

}  // namespace
}  // namespace qv::vtab::fts5::tokenize
