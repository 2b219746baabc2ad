// The unicode61 and ascii tokenizers against SQLite 3.53.2's: random texts of
// ASCII, Latin-1 and Latin Extended-A characters indexed by SQLite's fts5,
// whose fts5vocab instance table lists the terms in order, and tokenized here.
//
// Deliberate differences, so these characters are left out of the texts:
// - æ ð ø þ ł đ ħ ı ŀ ŧ (and their capitals) fold here to a d o p l d h i l t;
//   SQLite keeps these letters, which have no decomposition.
// - µ (U+00B5) and ſ (U+017F) are lower case and stay here; SQLite folds them
//   to μ (U+03BC) and s.
// - ź (and Ź) folds here to y; SQLite folds it to z.
// - İ lowers here to i and a combining dot; SQLite lowers it to i.
// - ascii here splits at every non-ASCII character; SQLite keeps bytes from
//   0x80 inside tokens, so its texts here are ASCII only.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "ext/fts5/tokenize.h"

namespace qv::vtab::fts5::tokenize {
namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::vector<char32_t> alphabet(bool ascii_only) {
  std::vector<char32_t> out;
  for (char32_t c = 0x20; c < 0x7F; ++c) out.push_back(c);
  // Letters weigh more so that tokens are longer than one character.
  for (char32_t c = 'a'; c <= 'z'; ++c) out.insert(out.end(), 3, c);
  if (ascii_only) return out;
  const std::u32string kLeftOut = U"æÆðÐøØþÞłŁđĐħĦıŀĿŧŦµſźŹİ";
  for (char32_t c = 0xA0; c <= 0x17F; ++c) {
    if (kLeftOut.find(c) == std::u32string::npos) out.push_back(c);
  }
  return out;
}

std::vector<std::string> sqlite_terms(oracle::Database& db, const std::string& spec, const std::string& text) {
  db.execute("DROP TABLE IF EXISTS v; DROP TABLE IF EXISTS t;");
  const auto status = db.execute("CREATE VIRTUAL TABLE t USING fts5(x, tokenize = \"" + spec + "\");"
                                 "CREATE VIRTUAL TABLE v USING fts5vocab(t, 'instance');");
  EXPECT_TRUE(status.ok()) << status;
  const std::vector<oracle::Cell> param{oracle::Cell::of_text(text)};
  db.query("INSERT INTO t(x) VALUES (?1)", param);
  std::vector<std::string> out;
  for (const auto& row : db.text_rows("SELECT term FROM v ORDER BY doc, offset")) out.push_back(row[0].value_or(""));
  return out;
}

TEST(Fts5TokenizeDifferential, RandomTextsMatchSqlite) {
  oracle::Database db;
  std::mt19937 rng(20261219);
  const struct {
    std::string spec;
    bool ascii_only;
  } kKinds[] = {
      {"unicode61", false},
      {"unicode61 remove_diacritics 0", false},
      {"unicode61 tokenchars '-.' separators 'xé'", false},
      {"ascii", true},
  };
  for (const auto& kind : kKinds) {
    const auto chars = alphabet(kind.ascii_only);
    auto tokenizer = Tokenizer::named(parse_tokenize_value(kind.spec));
    ASSERT_TRUE(tokenizer.has_value());
    for (int round = 0; round < 150; ++round) {
      std::string text;
      const int length = 1 + static_cast<int>(rng() % 60);
      for (int i = 0; i < length; ++i) append_utf8(text, chars[rng() % chars.size()]);
      EXPECT_EQ(tokenizer->tokens(text), sqlite_terms(db, kind.spec, text)) << kind.spec << " / " << text;
    }
  }
}

}  // namespace
}  // namespace qv::vtab::fts5::tokenize
