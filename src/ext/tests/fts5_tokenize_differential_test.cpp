// The unicode61 and ascii tokenizers against SQLite 3.53.2's: texts indexed
// by SQLite's fts5, whose fts5vocab instance table lists the terms in order,
// and tokenized here. Every code point of the first three planes and of some
// of the last ones between two letters, under each diacritic mode, then random
// texts of several scripts.
//
// ascii here splits at every non-ASCII character; SQLite keeps bytes from
// 0x80 inside tokens, so its texts here are ASCII only.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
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
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Pieces of Greek, Cyrillic, Vietnamese, Romanian, Devanagari, Thai, Arabic,
// Hebrew, CJK and emoji, with combining marks alone.
const char32_t kScriptChars[] = U"αβγΣςάΐώЖжЁёщЩẠạấẤệỆươƯăĂșȘțȚîÎअकिी्नदीกาิ่ำعربيةשלוםזה中文字日本語한국어😀👍🏽\u0301\u0323\u0308ǖǡĳœŋæøþłđħıŀŧµſźŹİß";

std::vector<char32_t> alphabet(bool ascii_only) {
  std::vector<char32_t> out;
  for (char32_t c = 0x20; c < 0x7F; ++c) out.push_back(c);
  // Letters weigh more so that tokens are longer than one character.
  for (char32_t c = 'a'; c <= 'z'; ++c) out.insert(out.end(), 3, c);
  if (ascii_only) return out;
  for (char32_t c = 0xA0; c <= 0x24F; ++c) out.push_back(c);
  for (const char32_t c : std::u32string_view(kScriptChars)) out.insert(out.end(), 2, c);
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

TEST(Fts5TokenizeDifferential, EveryCodePointClassAndFoldMatchSqlite) {
  oracle::Database db;
  const char* kRanges = "SELECT 128, 55295 UNION ALL SELECT 57344, 196607 UNION ALL SELECT 917504, 918015"
                        " UNION ALL SELECT 983040, 983100 UNION ALL SELECT 1114000, 1114111";
  for (const char* mode : {"0", "1", "2"}) {
    const std::string spec = std::string("unicode61 remove_diacritics ") + mode;
    db.execute("DROP TABLE IF EXISTS v; DROP TABLE IF EXISTS t;");
    ASSERT_TRUE(db.execute("CREATE VIRTUAL TABLE t USING fts5(x, tokenize = \"" + spec + "\");"
                           "CREATE VIRTUAL TABLE v USING fts5vocab(t, 'instance');"
                           "WITH RECURSIVE r(lo, hi) AS (" + std::string(kRanges) + "),"
                           " c(x, hi) AS (SELECT lo, hi FROM r UNION ALL SELECT x + 1, hi FROM c WHERE x < hi)"
                           " INSERT INTO t(rowid, x) SELECT x, 'a' || char(x) || 'b' FROM c;")
                    .ok());
    std::map<std::int64_t, std::vector<std::string>> theirs;
    for (const auto& row : db.query("SELECT doc, term FROM v ORDER BY doc, offset").rows) {
      theirs[row[0].integer].push_back(row[1].bytes);
    }
    auto tokenizer = Tokenizer::named(parse_tokenize_value(spec));
    ASSERT_TRUE(tokenizer.has_value());
    int differences = 0;
    for (const auto& [code, terms] : theirs) {
      std::string text = "a";
      append_utf8(text, static_cast<char32_t>(code));
      text.push_back('b');
      const auto ours = tokenizer->tokens(text);
      if (ours != terms && ++differences <= 20) {
        ADD_FAILURE() << spec << ": U+" << std::hex << code << " gives " << ::testing::PrintToString(ours)
                      << ", SQLite " << ::testing::PrintToString(terms);
      }
    }
    EXPECT_EQ(differences, 0) << spec;
    EXPECT_GT(theirs.size(), 190'000u);
  }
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
