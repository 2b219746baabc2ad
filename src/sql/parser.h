#pragma once
// The parser's entry points: parse the next statement of a script, parse a
// standalone expression, classify a statement from its first tokens. Each
// statement's tree lives in its own arena (an Ast) that the result carries;
// the grammar itself is the Parser of sql/parser/frame.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "sql/ast.h"
#include "sql/parse_error.h"
#include "sql/statement.h"

namespace qv::sql {

// A statement's parameters, filled while parsing.
struct ParameterMap {
  // Named parameters and ?NNN above 64, as written (prefix included), in order
  // of first appearance, with their index.
  std::vector<std::pair<std::string, std::uint32_t>> names;
  // Bit N-1 is set when ?N with 1 <= N <= 64 appeared.
  std::uint64_t numbered = 0;
  // The highest index assigned so far: the number of slots the statement needs.
  std::uint32_t count = 0;

  // The index a parameter text stands for, or none.
  std::optional<std::uint32_t> index_of(std::string_view text) const;
  // The entries of `names`, then "?N" for every bit of `numbered`, N ascending.
  std::vector<std::pair<std::string, std::uint32_t>> all_names() const;

  friend bool operator==(const ParameterMap&, const ParameterMap&) = default;
};

// The result of parsing the next statement of a text.
struct StatementParse {
  Ast ast;
  ParameterMap parameters;
  ParsedStatement statement;
  std::uint32_t next = 0;  // where the following statement begins
  Span span;               // the statement's text
};

// The kind of a statement, read from its first tokens.
enum class StatementClass : std::uint8_t {
  Read = 0,
  Write = 1,
  SchemaChange = 2,
  TransactionControl = 3,
  Pragma = 4,
  Empty = 5,
  Other = 6,
};

namespace parser {

// Parses one statement beginning at `start` into a fresh arena.
[[nodiscard]] ParseResult<StatementParse> parse_next_statement(std::string_view text, std::uint64_t start,
                                                               const Limits& limits);
// The same, reusing the caller's arena: cleared first, given back inside the
// result, released when the parse fails.
[[nodiscard]] ParseResult<StatementParse> parse_next_statement_into(std::string_view text, std::uint64_t start,
                                                                    const Limits& limits, Ast arena);

struct ExpressionParse {
  Ast ast;
  ExprId root;
};
// Parses the whole text as one expression.
[[nodiscard]] ParseResult<ExpressionParse> parse_expression(std::string_view text, const Limits& limits);

// The statement class from the first tokens alone; builds nothing.
StatementClass classify_statement(std::string_view text);

// Where the text's first semicolon token starts (the text's length when it
// has none), found by the lexer alone; none when the lexer refuses a token
// before it. A statement that holds no semicolon of its own and is followed
// by one ends there.
std::optional<std::uint32_t> first_semicolon(std::string_view text);

}  // namespace parser
}  // namespace qv::sql
