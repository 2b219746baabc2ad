#pragma once
// MATCH queries of the full-text tables: the lexer and the parser that turn a
// query text into a tree of phrases joined by AND, OR and NOT, NEAR groups and
// column filters, and the flat list of its phrases in text order (the phrase
// numbers ranking and the auxiliary functions use).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ext/fts5/tokenize.h"

namespace qv::vtab::fts5::expr {

// Groups and column filters nest at most this deep.
inline constexpr std::size_t kMaxNesting = 256;

struct Term {
  std::string text;
  bool prefix = false;
  friend bool operator==(const Term&, const Term&) = default;
};

// The columns a phrase may match in: an empty list admits every column;
// otherwise the listed ones, or when negated the unlisted ones.
struct ColumnFilter {
  std::vector<std::size_t> columns;
  bool negated = false;
  bool admits(std::uint64_t column) const;
  friend bool operator==(const ColumnFilter&, const ColumnFilter&) = default;
};

struct Phrase {
  std::vector<Term> terms;
  ColumnFilter filter;
  bool initial = false;  // must start at a column's first token
  friend bool operator==(const Phrase&, const Phrase&) = default;
};

struct QueryNode {
  enum class Kind : std::uint8_t { Phrase, Near, And, Or, Not };
  Kind kind = Kind::Phrase;
  std::vector<Phrase> phrases;  // one for a phrase, the group's for a NEAR
  std::uint32_t distance = 10;  // of a NEAR group
  std::unique_ptr<QueryNode> left;
  std::unique_ptr<QueryNode> right;  // Not: the rows taken away

  QueryNode() = default;
  QueryNode(QueryNode&&) = default;
  QueryNode& operator=(QueryNode&&) = default;
  // Frees long operator chains without recursing down them.
  ~QueryNode();
};

class Query {
 public:
  static Result<Query> parse(std::string_view text, const tokenize::Tokenizer& tokenizer,
                             std::span<const std::string> column_names);

  const std::vector<Phrase>& phrases() const { return phrases_; }
  // A query of phrases without terms only (such as "") matches no row and has no tree.
  bool matches_nothing() const { return tree_ == nullptr; }
  const QueryNode& tree() const { return *tree_; }

 private:
  std::vector<Phrase> phrases_;
  std::unique_ptr<QueryNode> tree_;
};

}  // namespace qv::vtab::fts5::expr
