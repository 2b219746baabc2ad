// highlight: repeated phrases, prefixes, overlapping runs, phrases that do
// not count in the row.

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
  // Overlapping runs: the one starting first is kept, the later dropped whole.
  EXPECT_EQ(marked("a b c", "\"a b\" OR \"b c\""), "[a b] c");
  EXPECT_EQ(marked("a b c", "\"b c\" OR \"a b\""), "[a b] c");
  EXPECT_EQ(marked("a b c", "b OR \"a b c\""), "[a b c]");
  // A phrase that does not count in the row is not marked.
  EXPECT_EQ(marked("a b", "a OR b", {true, false}), "[a] b");
  EXPECT_EQ(marked("none here", "zz"), "none here");
}

}  // namespace
}  // namespace qv::vtab::fts5::aux
