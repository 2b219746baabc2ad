// STRICT datatypes, identifier quoting and parse-tree children.
#include "sql/bind/schema_text.h"

#include <array>

#include "sql/keyword.h"

namespace qv::sql::schema_text {
namespace {

// Kept in upper case because the declared type is converted to upper case before it is compared.
// The whole text must match, so "int" passes and "INT(4)" does not.
constexpr std::array<std::string_view, 6> kStrictTypes = {"INT", "INTEGER", "REAL", "TEXT", "BLOB", "ANY"};

// Changes ASCII letters only and does not depend on the locale.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Bytes of non-ASCII characters fall outside these ranges, so a name containing one is always
// quoted.
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

ParseResult<void> check_strict_datatypes(const Ast& ast, NameId table, const std::vector<ColumnDef>& columns) {
  for (const ColumnDef& column : columns) {
    const std::string where = lossy_utf8(ast.text(table)) + "." + lossy_utf8(ast.text(column.name));
    // A missing type gets its own message, and the test must come first because the lines below
    // read the type's text.
    if (!column.declared_type) return parse_fail(ParseError::message("missing datatype for " + where, Span{}));
    // A copy is converted, leaving the declared text unchanged for the error message.
    std::string upper = *column.declared_type;
    for (char& c : upper) c = ascii_upper(c);
    bool allowed = false;
    for (std::string_view type : kStrictTypes) allowed = allowed || upper == type;
    if (!allowed) {
      return parse_fail(ParseError::message(
          "unknown datatype for " + where + ": \"" + lossy_utf8(*column.declared_type) + "\"", Span{}));
    }
  }
  return {};
}

std::string quote_identifier(std::string_view name) {
  // Starts false for an empty name or one with a leading digit, neither of which could be read
  // back as an identifier: the empty name becomes a pair of quotes and 1a becomes "1a".
  bool bare = !name.empty() && !(name.front() >= '0' && name.front() <= '9');
  for (char c : name) bare = bare && is_word_byte(c);
  if (bare && !keyword::lookup(name)) return std::string(name);
  std::string quoted = "\"";
  for (char c : name) {
    quoted.push_back(c);
    // Doubling keeps an inner quote from ending the identifier, so a"b is written as "a""b".
    if (c == '"') quoted.push_back('"');
  }
  quoted.push_back('"');
  return quoted;
}

// Tests the node kinds one by one; a kind without a branch falls through to the empty list.
// Children come in the order they are written in SQL, and a caller that descends must call this
// again for each child.
std::vector<ExprId> expression_children(const std::vector<Expr>& exprs, ExprId id) {
  if (id.index >= exprs.size()) return {};
  const Expr& expr = exprs[id.index];
  std::vector<ExprId> out;
  if (const auto* node = expr.as<Expr::Unary>()) {
    out = {node->operand};
  } else if (const auto* node = expr.as<Expr::Collate>()) {
    out = {node->operand};
  } else if (const auto* node = expr.as<Expr::Cast>()) {
    out = {node->operand};
  } else if (const auto* node = expr.as<Expr::IsNull>()) {
    out = {node->operand};
  } else if (const auto* node = expr.as<Expr::Binary>()) {
    out = {node->left, node->right};
  } else if (const auto* node = expr.as<Expr::Is>()) {
    out = {node->left, node->right};
  } else if (const auto* node = expr.as<Expr::Pattern>()) {
    out = {node->operand, node->pattern};
    if (node->escape) out.push_back(*node->escape);
  } else if (const auto* node = expr.as<Expr::Between>()) {
    out = {node->operand, node->low, node->high};
  } else if (const auto* node = expr.as<Expr::In>()) {
    out = {node->operand};
    // Only a list on the right side adds children; for other right sides the left operand is the
    // sole child.
    if (const auto* list = std::get_if<InRhs::List>(&node->rhs.value)) {
      out.insert(out.end(), list->items.begin(), list->items.end());
    }
  } else if (const auto* node = expr.as<Expr::Case>()) {
    // CASE x WHEN 1 THEN a ELSE b END gives x, 1, a, b; the operand and the ELSE part are left out
    // when absent.
    if (node->operand) out.push_back(*node->operand);
    for (const auto& [when, then] : node->branches) {
      out.push_back(when);
      out.push_back(then);
    }
    if (node->otherwise) out.push_back(*node->otherwise);
  } else if (const auto* node = expr.as<Expr::Function>()) {
    if (node->arguments) out = *node->arguments;
  } else if (const auto* node = expr.as<Expr::Raise>()) {
    if (node->message) out = {*node->message};
  }
  return out;
}

ParseError no_such_quoted_column_error(std::string_view name) {
  return ParseError::message("no such column: \"" + lossy_utf8(name) + "\"", Span{});
}

ParseError reindex_target_error() {
  return ParseError::message("unable to identify the object to be reindexed", Span{});
}

}  // namespace qv::sql::schema_text
