// The binder's shared diagnostics and the column-number reading of ORDER BY
// and GROUP BY terms.
#include <algorithm>
#include <array>

#include "base/stack_room.h"
#include "sql/bind/binding.h"

namespace qv::sql::bind {
namespace {

// The entries must be in lower case, since `unknown_function_error` looks them up by the folded
// name.
constexpr std::array kWindowOnly = std::to_array<std::string_view>({
    "row_number", "rank", "dense_rank", "percent_rank", "cume_dist", "ntile", "lag", "lead", "first_value",
    "last_value", "nth_value",
});

constexpr std::array kFullTextOnly = std::to_array<std::string_view>({
    "bm25", "fts5", "fts5_insttoken", "fts5_get_locale", "fts5_locale", "highlight", "match", "matchinfo",
    "offsets", "optimize", "snippet",
});

bool listed(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Picks the message by a fixed order of tests: functions that need a component, window functions,
// full-text functions, and finally an unknown name. The tests use the folded name, so `RANK` and
// `rank` take the same path.
ParseError unknown_function_error(std::string_view name, Span span) {
  const std::string folded = fold_name(name);
  if (const auto text = function::needs_a_component(folded)) return ParseError::unsupported(*text, span);
  // The name as written, as SQLite shows it.
  if (listed(folded, kWindowOnly)) {
    return ParseError::message("misuse of window function " + std::string(name) + "()", span);
  }
  if (listed(folded, kFullTextOnly)) {
    // `match` is shown in capitals however it was written; the other names keep the spelling of
    // the query.
    const std::string shown = folded == "match" ? "MATCH" : std::string(name);
    return ParseError::message("unable to use function " + shown + " in the requested context", span);
  }
  return ParseError::message("no such function: " + std::string(name), span);
}

ParseError wrong_argument_count_error(std::string_view name, Span span) {
  return ParseError::message("wrong number of arguments to function " + std::string(name) + "()", span);
}

ParseError no_such_column_error(std::string_view name, Span span) {
  return ParseError::message("no such column: " + std::string(name), span);
}

ParseError no_such_collation_error(std::string_view name) {
  return ParseError::message("no such collation sequence: " + std::string(name), Span{});
}

ParseError row_value_misused() { return ParseError::message("row value misused", Span{}); }

ParseResult<void> check_stack(Span span) {
  // Running out of stack is reported as the expression depth limit, so deep nesting ends in an
  // ordinary error and not in a crash.
  if (stack::exhausted()) return parse_fail(ParseError::limit_exceeded(limit_text::kExprDepth, span));
  return {};
}

// Reads a term such as the 2 in `ORDER BY 2`. Unary plus is looked through, so `+2` is 2. A minus
// gives value 0, whatever the number, and takes `fits` from its operand, so `-2` yields 0, below
// the lowest position `order_by_range_error` allows. Any other expression gives a default
// `TermNumber`.
TermNumber integer_term_value(const Ast& ast, ExprId id) {
  if (id.index >= ast.exprs().size()) return {};
  const Expr& expr = ast.expr(id);
  if (const auto* unary = expr.as<Expr::Unary>()) {
    if (unary->op == UnaryOp::Identity) return integer_term_value(ast, unary->operand);
    if (unary->op == UnaryOp::Negate) return TermNumber{integer_term_value(ast, unary->operand).fits, 0};
    return {};
  }
  const auto* literal = expr.as<Literal>();
  if (literal == nullptr || literal->kind != Literal::Kind::Integer) return {};
  const std::string_view text = literal->bytes;
  if (text.empty()) return TermNumber{true, 0};
  // Sticks at the largest 64-bit value where the multiplication would wrap. For
  // 18446744073709551616 the value before the last digit is 1844674407370955161, above (UINT64_MAX
  // - 6) / 10 = 1844674407370955160, so the result is UINT64_MAX. Wrapping would give 0 and make a
  // huge number look like a small position.
  auto saturating = [](std::uint64_t value, std::uint64_t base, std::uint64_t digit) {
    if (value == UINT64_MAX || value > (UINT64_MAX - digit) / base) return UINT64_MAX;
    return value * base + digit;
  };
  std::uint64_t value = 0;
  // The length test requires at least one character after the prefix. A lone `0x` goes to the
  // decimal loop, where the `x` ends the reading.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (char c : text.substr(2)) {
      // Underscores are passed over, so `0x1_0` reads as 16.
      if (c == '_') continue;
      std::uint64_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint64_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint64_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint64_t>(c - 'A' + 10);
      else return {};
      value = saturating(value, 16, digit);
    }
  } else {
    for (char c : text) {
      if (c < '0' || c > '9') return {};
      value = saturating(value, 10, static_cast<std::uint64_t>(c - '0'));
    }
  }
  // The number fits below 2^31: 2147483647 does, 2147483648 does not. The value is returned in
  // both cases.
  return TermNumber{value < (std::uint64_t{1} << 31), value};
}

std::string ordinal(std::uint64_t n) {
  const std::uint64_t last = n % 10;
  const std::uint64_t tens = n % 100;
  std::string_view suffix = "th";
  // 11, 12 and 13 keep "th" in every hundred, which is why the last two digits are tested first:
  // 1st, 11th, 21st, 112th, 122nd.
  if (tens < 11 || tens > 13) {
    if (last == 1) suffix = "st";
    else if (last == 2) suffix = "nd";
    else if (last == 3) suffix = "rd";
  }
  return std::to_string(n) + std::string(suffix);
}

ParseError order_by_range_error(std::uint64_t position, std::uint64_t columns, Span span) {
  return ParseError::message(
      ordinal(position) + " ORDER BY term out of range - should be between 1 and " + std::to_string(columns), span);
}

ParseError unknown_column_error(std::string_view name, bool double_quoted, Span span) {
  // A double-quoted word is an identifier in SQL but often meant as a string, so only that form
  // gets the hint about single quotes.
  if (double_quoted) {
    return ParseError::message(
        "no such column: \"" + std::string(name) + "\" - should this be a string literal in single-quotes?", span);
  }
  return no_such_column_error(name, span);
}

// Adds the database to a missing-table message: "no such table: t" with `main` becomes "no such
// table: main.t". Errors of other kinds pass through unchanged.
ParseError qualify_missing_table(ParseError error, std::string_view database) {
  constexpr std::string_view kPrefix = "no such table: ";
  const auto* message = error.as<ParseError::Message>();
  if (message == nullptr || !message->text.starts_with(kPrefix)) return error;
  const std::string_view rest = std::string_view(message->text).substr(kPrefix.size());
  // A dot in the rest is taken to mean that the name is already qualified, so no second database
  // is put before it. Names in temp stay bare.
  if (rest.find('.') != std::string_view::npos || equals_ignoring_case(database, "temp")) return error;
  return ParseError::message(std::string(kPrefix) + std::string(database) + "." + std::string(rest), error.span());
}

std::optional<ParseError> having_check(bool having, std::size_t group_by_terms, std::size_t aggregates) {
  // HAVING is accepted as soon as there is either a GROUP BY term or an aggregate; `HAVING 1` on a
  // plain select has neither and fails.
  if (having && group_by_terms == 0 && aggregates == 0) {
    return ParseError::message("HAVING clause on a non-aggregate query", Span{});
  }
  return std::nullopt;
}

ParseError values_arity_error() {
  return ParseError::message("all VALUES must have the same number of terms", Span{});
}

ParseError compound_arity_error(CompoundOp op) {
  // Indexed by the numeric value of `CompoundOp`, so the order here must follow the enum. A value
  // past the end prints no operator name instead of reading outside the array.
  constexpr std::array<std::string_view, 4> kText = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT"};
  const auto index = static_cast<std::size_t>(op);
  return ParseError::message("SELECTs to the left and right of " + std::string(index < 4 ? kText[index] : "") +
                                 " do not have the same number of result columns",
                             Span{});
}

ParseError subselect_columns_error(std::uint64_t found) {
  return ParseError::message("sub-select returns " + std::to_string(found) + " columns - expected 1", Span{});
}

ParseError message_error(std::string_view text, Span span) { return ParseError::message(std::string(text), span); }

}  // namespace qv::sql::bind
