// The byte-level LIKE answers: the common shapes decided in place, the rest
// left to the general matcher, and every decided answer the general matcher's.
#include "exec/expr/like_match.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "scalar/pattern.h"

namespace qv::exec::expr::nodes {
namespace {

// A view, not a copy, so the string must outlive it; the explicit size keeps NUL bytes and what
// follows them.
ByteSpan bytes_of(const std::string& s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

TEST(LikeMatch, CommonShapesAndWhatIsLeftUndecided) {
  using A = LikeAnswer;
  struct Case {
    std::string pattern, text;
    bool fold;
    A answer;
  };
  // Strings holding a NUL are built with a length, since a plain literal would stop at it. In
  // "%aab%" against "aaab" the search fails at offset 0 on the third a and must try again from
  // offset 1, not skip past what it has read.
  const Case cases[] = {
      {"abc", "ABC", true, A::Match},          {"abc", "ABC", false, A::NoMatch},
      {"\xc3\xa4", "\xc3\x84", true, A::NoMatch},  // no folding outside ASCII
      {"%", "abc", true, A::Match},            {"%%%", "", true, A::Match},
      {"", "", true, A::Match},                {"", "a", true, A::NoMatch},
      {"%ell%", "hello", true, A::Match},      {"%ELL%", "hello", false, A::NoMatch},
      {"he%", "HELLO", true, A::Match},        {"he%", "h", true, A::NoMatch},
      {"%lo", "HELLO", true, A::Match},        {"%lo", "hello!", true, A::NoMatch},
      {"%@", "a`", true, A::NoMatch},          // '@' and '`' differ by case bit only: not letters
      {"he_lo", "hello", true, A::Undecided},  {"a%%", "abc", true, A::Undecided},
      {"a%c", "abc", true, A::Undecided},      {std::string("a\0%", 3), "a", true, A::Undecided},
      {"a%", std::string("a\0b", 3), true, A::Undecided},
      {"%aab%", "aaab", true, A::Match},       {"%b%", "", true, A::NoMatch},
  };
  for (const Case& c : cases)
    EXPECT_EQ(like_match(bytes_of(c.pattern), bytes_of(c.text), c.fold), c.answer) << c.pattern << " / " << c.text;
}

TEST(LikeMatch, DecidedAnswersAreTheGeneralMatchers) {
  std::mt19937_64 rng(20261219);
  // Each two-byte letter is one element, so random texts never hold half a character; max counts
  // elements, not bytes.
  const std::string alphabet[] = {"a", "A", "b", "B", "%", "_", "@", "`", "\xc3\xa4", "\xc3\x84"};
  auto random_text = [&](std::size_t max) {
    std::string s;
    for (std::size_t n = rng() % (max + 1); n > 0; --n) s += alphabet[rng() % std::size(alphabet)];
    return s;
  };
  std::size_t decided = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string pattern = random_text(5), text = random_text(7);
    const bool fold = rng() % 2 == 0;
    const LikeAnswer quick = like_match(bytes_of(pattern), bytes_of(text), fold);
    // Undecided is no claim about the text, so there is nothing to compare.
    if (quick == LikeAnswer::Undecided) continue;
    ++decided;
    EXPECT_EQ(quick == LikeAnswer::Match, pattern::like_folding(bytes_of(pattern), bytes_of(text), std::nullopt, fold))
        << pattern << " / " << text << " fold " << fold;
  }
  // Keeps the test from passing on a matcher that leaves nearly everything undecided: more than
  // 3000 of the 20000 pairs must be answered.
  EXPECT_GT(decided, 3000u);
}

}  // namespace
}  // namespace qv::exec::expr::nodes
