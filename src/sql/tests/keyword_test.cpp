/*
 * Checks the keyword table from both sides: code to text and back, then single words to exact
 * codes, then the classes that decide whether a keyword may serve as a name. The codes are
 * positions in the sorted texts, so adding a keyword shifts the later ones and the numbers written
 * here.
 */
#include "sql/keyword.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::sql {
namespace {

TEST(Keyword, LookupIsTheInverseOfText) {
  std::string_view previous;
  for (std::uint8_t code = 0; code < Keyword::kCount; ++code) {
    const Keyword kw = *Keyword::from_code(code);
    ASSERT_FALSE(kw.text().empty());
    // previous starts empty, so the first keyword passes. Strict order also rules out duplicate
    // texts.
    EXPECT_LT(previous, kw.text()) << "codes follow the ASCII order of the texts";
    previous = kw.text();
    EXPECT_EQ(keyword::lookup(kw.text()), kw) << kw.text();
    std::string lower(kw.text());
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    EXPECT_EQ(keyword::lookup(lower), kw) << lower;
  }
  EXPECT_FALSE(Keyword::from_code(147).has_value());
}

TEST(Keyword, LookupCases) {
  // ABORT and WITHOUT hold the lowest and highest codes, 0 and 146. "CURRENT_TIMESTAMq" has the
  // length of a real keyword and differs only in its last byte. The literal after \x89 is split
  // because the C that follows would otherwise be read as another hex digit.
  const struct {
    std::string_view word;
    std::optional<std::uint8_t> code;
  } cases[] = {
      {"select", 123}, {"SELECT", 123}, {"sElEcT", 123}, {"current_timestamp", 31}, {"ABORT", 0}, {"without", 146},
      {"", std::nullopt}, {"selec", std::nullopt}, {"selectx", std::nullopt},
      {"CURRENT_TIMESTAMq", std::nullopt},           // 17 bytes, not a keyword
      {"CURRENT_TIMESTAMPS", std::nullopt},          // 18 bytes
      {"SEL\xC3\x89" "CT", std::nullopt},            // a byte of 0x80 or more never matches
      {"s\xC5" "lect", std::nullopt},
      {"true", std::nullopt}, {"false", std::nullopt},  // TRUE and FALSE are identifiers
      {"JOIN", 78}, {"_", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = keyword::lookup(c.word);
    if (c.code) {
      // Stops the test before an empty result is dereferenced.
      ASSERT_TRUE(found.has_value()) << c.word;
      EXPECT_EQ(found->code(), *c.code) << c.word;
    } else {
      EXPECT_FALSE(found.has_value()) << c.word;
    }
  }
}

TEST(Keyword, NameClasses) {
  int fall_back = 0, join = 0, name = 0;
  for (std::uint8_t code = 0; code < Keyword::kCount; ++code) {
    const Keyword kw = *Keyword::from_code(code);
    fall_back += kw.may_fall_back();
    join += kw.is_join_keyword();
    name += kw.may_be_name();
    EXPECT_EQ(kw.may_be_name(), kw.may_fall_back() || kw.is_join_keyword() || kw == Keyword::Indexed) << kw.text();
  }
  // The totals show that the classes do not overlap: 75 + 7 + 1 for INDEXED makes 83. JOIN itself
  // is in none of them, while LEFT and NATURAL count as join keywords and may be names.
  EXPECT_EQ(fall_back, 75);
  EXPECT_EQ(join, 7);
  EXPECT_EQ(name, 83);
  for (Keyword kw : {Keyword(Keyword::Indexed), Keyword(Keyword::Left), Keyword(Keyword::Key), Keyword(Keyword::Match),
                     Keyword(Keyword::Replace), Keyword(Keyword::Without)}) {
    EXPECT_TRUE(kw.may_be_name()) << kw.text();
  }
  for (Keyword kw : {Keyword(Keyword::Select), Keyword(Keyword::From), Keyword(Keyword::Join), Keyword(Keyword::Table),
                     Keyword(Keyword::Like), Keyword(Keyword::Null)}) {
    EXPECT_FALSE(kw.may_be_name()) << kw.text();
  }
  EXPECT_TRUE(Keyword(Keyword::Natural).is_join_keyword());
  EXPECT_FALSE(Keyword(Keyword::Join).is_join_keyword());
}

}  // namespace
}  // namespace qv::sql
