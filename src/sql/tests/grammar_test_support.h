#pragma once
// Helpers of the grammar tests: parse a text and give its compact rendering,
// or the error's message and byte offset in one string, so that tables of
// (text, expected) cases can compare both outcomes alike.

#include <string>
#include <string_view>

#include "base/limits.h"
#include "sql/debug_print.h"
#include "sql/parser/frame.h"

namespace qv::sql::testing {

inline std::string describe_error(const ParseError& e) {
  return "error: " + e.message() + " @" + std::to_string(e.span().start);
}

// The rendering of the first statement of `sql`, or its error.
inline std::string parse_and_render(std::string_view sql, const Limits& limits = Limits()) {
  auto parsed = parser::parse_next_statement(sql, 0, limits);
  if (!parsed) return describe_error(parsed.error());
  return compact_rendering(parsed->ast, parsed->statement);
}

// The rendering of `sql` parsed as one expression, or its error.
inline std::string expression_and_render(std::string_view sql, const Limits& limits = Limits()) {
  auto parsed = parser::parse_expression(sql, limits);
  if (!parsed) return describe_error(parsed.error());
  return compact_rendering(parsed->ast, parsed->root);
}

// Only the error message (empty when the text parses).
inline std::string error_of(std::string_view sql, const Limits& limits = Limits()) {
  auto parsed = parser::parse_next_statement(sql, 0, limits);
  return parsed ? std::string() : parsed.error().message();
}

// `piece` written `n` times.
inline std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

struct RenderCase {
  std::string_view sql;
  std::string_view expected;
};

}  // namespace qv::sql::testing
