// highlight and snippet: repeated phrases, prefixes, overlapping runs, phrases that do
// not count in the row; snippet windows and their ends.

#include <gtest/gtest.h>

#include <memory>

#include "ext/fts5/highlight.h"

namespace qv::vtab::fts5::aux {
namespace {

std::string marked(std::string_view text, std::string_view query, std::vector<bool> counted = {}) {
  const tokenize::Tokenizer tokenizer;
  const std::vector<std::string> columns{"x"};
  auto q = expr::Query::parse(query, tokenizer, columns);
  EXPECT_TRUE(q.has_value()) << query;
  const auto spans = tokenizer.spans(text);
  std::unique_ptr<bool[]> flags(new bool[counted.size() + 1]);
  for (std::size_t i = 0; i < counted.size(); ++i) flags[i] = counted[i];
  return highlight(text, spans, q->phrases(), std::span<const bool>(flags.get(), counted.size()), "[", "]");
}

TEST(Fts5Highlight, Runs) {
  EXPECT_EQ(marked("a b x a b", "\"a b\""), "[a b] x [a b]");
  EXPECT_EQ(marked("Alpha, alps; al.", "al*"), "[Alpha], [alps]; [al].");
  // Overlapping runs are marked as one.
  EXPECT_EQ(marked("a b c", "\"a b\" OR \"b c\""), "[a b c]");
  EXPECT_EQ(marked("a b c", "\"b c\" OR \"a b\""), "[a b c]");
  EXPECT_EQ(marked("a b c", "b OR \"a b c\""), "[a b c]");
  // A phrase that does not count in the row is not marked.
  EXPECT_EQ(marked("a b", "a OR b", {true, false}), "[a] b");
  EXPECT_EQ(marked("none here", "zz"), "none here");
}

std::string cut(std::string_view text, std::string_view query, std::size_t window) {
  const tokenize::Tokenizer tokenizer;
  const std::vector<std::string> columns{"x"};
  auto q = expr::Query::parse(query, tokenizer, columns);
  EXPECT_TRUE(q.has_value()) << query;
  const auto spans = tokenizer.spans(text);
  const SnippetColumn column{text, spans};
  const SnippetChoice choice = choose_snippet(std::span<const SnippetColumn>(&column, 1), q->phrases(), {}, window);
  return snippet(text, spans, q->phrases(), {}, "[", "]", "...", window, choice.start);
}

TEST(Fts5Highlight, SnippetWindows) {
  // The window centred on the matches that score most, the earliest of equals.
  EXPECT_EQ(cut("a b c d x e x f", "x", 3), "...[x] e [x]...");
  EXPECT_EQ(cut("a b c d x e x f", "x", 5), "a b c d [x]...");  // the first sentence scores 120 more
  // A window may start at the sentence its match stands in.
  EXPECT_EQ(cut("one two. three x four five six seven", "x", 4), "...three [x] four five...");
  EXPECT_EQ(cut("x a b x", "x", 2), "[x] a...");
  // A window reaching the text's ends shows what stands before and after.
  EXPECT_EQ(cut("\"x a.\"", "x", 64), "\"[x] a.\"");
  EXPECT_EQ(cut("a b c d", "zz", 2), "a b...");
  EXPECT_EQ(cut(" ,; ", "x", 5), " ,; ");
  EXPECT_EQ(cut("a b c", "c", 0), "...[c]");  // a window below 1 is 1
}

}  // namespace
}  // namespace qv::vtab::fts5::aux
