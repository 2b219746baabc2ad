// Operator precedence against SQLite. SQLite shows no parse tree, but it
// evaluates: for an expression E of mixed operators over constants, our parse
// of E is written back with every operation in parentheses (P), and SQLite
// must give the same value, or the same error, for E as for P. Beside that,
// our parse and bind of SELECT E must accept what SQLite's prepare accepts and
// refuse the rest with SQLite's message. The expressions are a table of
// written cases and a few thousand flat, unparenthesised operator chains drawn
// from a fixed seed.
//
// Differences not compared:
// - An "incomplete input" of SQLite's is matched by ours when ours starts with
//   those words, as we also name what was expected.
// - GLOB with ESCAPE: SQLite refuses it (its glob() takes two arguments, and
//   ESCAPE adds a third); we bind it. That is the pattern operators' business,
//   not precedence, so such chains are passed over.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sql/binder.h"
#include "sql/debug_print.h"
#include "sql/parser.h"
#include "sql/testing/static_catalog.h"
#include "sql/tests/sqlite_oracle.h"

namespace qv::sql {
namespace {

// Our parse and bind of SELECT E: the error message, or empty.
std::string our_error(const std::string& expression) {
  static const auto catalog = testing::fixture_catalog();
  const std::string sql = "SELECT " + expression;
  auto parsed = parser::parse_next_statement(sql, 0, Limits());
  if (!parsed) return parsed.error().message();
  Binder binder(catalog, parsed->ast, default_authorizer());
  binder.sql = sql;
  auto bound = binder.bind_statement(parsed->statement);
  return bound ? "" : bound.error().message();
}

std::string_view binary_text(BinaryOp op) {
  switch (op) {
    case BinaryOp::Or: return "OR";
    case BinaryOp::And: return "AND";
    case BinaryOp::Equal: return "=";
    case BinaryOp::NotEqual: return "<>";
    case BinaryOp::Less: return "<";
    case BinaryOp::LessEqual: return "<=";
    case BinaryOp::Greater: return ">";
    case BinaryOp::GreaterEqual: return ">=";
    case BinaryOp::Add: return "+";
    case BinaryOp::Subtract: return "-";
    case BinaryOp::Multiply: return "*";
    case BinaryOp::Divide: return "/";
    case BinaryOp::Modulo: return "%";
    case BinaryOp::Concat: return "||";
    case BinaryOp::BitAnd: return "&";
    case BinaryOp::BitOr: return "|";
    case BinaryOp::ShiftLeft: return "<<";
    case BinaryOp::ShiftRight: return ">>";
    default: return "<no SQLite operator>";
  }
}

std::string_view unary_text(UnaryOp op) {
  switch (op) {
    case UnaryOp::Negate: return "-";
    case UnaryOp::Identity: return "+";
    case UnaryOp::BitNot: return "~";
    case UnaryOp::Not: return "NOT ";
  }
  return "?";
}

// Our parse of an expression written back with every operation parenthesised.
class Parenthesised {
 public:
  explicit Parenthesised(const Ast& ast) : ast_(ast) {}

  std::string of(ExprId id) const {
    const Expr& e = ast_.expr(id);
    if (const auto* l = std::get_if<Literal>(&e.node)) return literal(*l);
    if (const auto* u = std::get_if<Expr::Unary>(&e.node)) {
      return "(" + std::string(unary_text(u->op)) + of(u->operand) + ")";
    }
    if (const auto* b = std::get_if<Expr::Binary>(&e.node)) {
      return "(" + of(b->left) + " " + std::string(binary_text(b->op)) + " " + of(b->right) + ")";
    }
    if (const auto* c = std::get_if<Expr::Collate>(&e.node)) {
      return "(" + of(c->operand) + " COLLATE " + std::string(ast_.text(c->collation)) + ")";
    }
    if (const auto* p = std::get_if<Expr::Pattern>(&e.node)) {
      std::string out = "(" + of(p->operand) + (p->negated ? " NOT " : " ") + std::string(name_of(p->op)) + " " +
                        of(p->pattern);
      if (p->escape) out += " ESCAPE " + of(*p->escape);
      return out + ")";
    }
    if (const auto* b = std::get_if<Expr::Between>(&e.node)) {
      return "(" + of(b->operand) + (b->negated ? " NOT" : "") + " BETWEEN " + of(b->low) + " AND " + of(b->high) +
             ")";
    }
    if (const auto* in = std::get_if<Expr::In>(&e.node)) {
      const auto* list = std::get_if<InRhs::List>(&in->rhs.value);
      if (list == nullptr) return "<not a list>";
      std::string out = "(" + of(in->operand) + (in->negated ? " NOT IN (" : " IN (");
      for (std::size_t i = 0; i < list->items.size(); ++i) out += (i ? ", " : "") + of(list->items[i]);
      return out + "))";
    }
    if (const auto* n = std::get_if<Expr::IsNull>(&e.node)) {
      return "(" + of(n->operand) + (n->negated ? " NOTNULL)" : " ISNULL)");
    }
    if (const auto* is = std::get_if<Expr::Is>(&e.node)) {
      return "(" + of(is->left) + " IS " + (is->negated ? "NOT " : "") + (is->distinct_from ? "DISTINCT FROM " : "") +
             of(is->right) + ")";
    }
    if (const auto* r = std::get_if<Expr::RowValue>(&e.node)) {
      std::string out = "(";
      for (std::size_t i = 0; i < r->items.size(); ++i) out += (i ? ", " : "") + of(r->items[i]);
      return out + ")";
    }
    return "<unexpected node " + compact_rendering(ast_, id) + ">";
  }

 private:
  std::string literal(const Literal& l) const {
    switch (l.kind) {
      case Literal::Kind::Null: return "NULL";
      case Literal::Kind::Integer:
      case Literal::Kind::Float: return l.bytes;
      case Literal::Kind::String: return "'" + l.bytes + "'";
      default: return "<unexpected literal>";
    }
  }

  const Ast& ast_;
};

// SQLite's outcome of SELECT E: the error, or the value shown.
std::string sqlite_value(testing::SqliteOracle& oracle, const std::string& expression) {
  const oracle::QueryResult result = oracle.query("SELECT " + expression);
  if (!result.status.ok()) return "error: " + result.status.message;
  return result.rows.empty() ? "no row" : oracle::show(result.rows[0]);
}

bool same_error(const std::string& ours, const std::string& sqlite) {
  if (ours == sqlite) return true;
  if (ours.empty() && sqlite == "wrong number of arguments to function GLOB()") return true;
  return sqlite == "incomplete input" && ours.rfind("incomplete input", 0) == 0;
}

// Compares one expression; gives whether both sides accepted it.
bool check(testing::SqliteOracle& oracle, const std::string& expression) {
  SCOPED_TRACE(expression);
  const std::string ours = our_error(expression);
  const std::string sqlite = oracle.prepare_error("SELECT " + expression);
  if (!ours.empty() || !sqlite.empty()) {
    EXPECT_TRUE(same_error(ours, sqlite)) << "ours: " << ours << "\nSQLite: " << sqlite;
    return false;
  }
  auto parsed = parser::parse_expression(expression, Limits());
  EXPECT_TRUE(parsed);
  if (!parsed) return false;
  const std::string parenthesised = Parenthesised(parsed->ast).of(parsed->root);
  EXPECT_EQ(sqlite_value(oracle, parenthesised), sqlite_value(oracle, expression))
      << "our parse: " << parenthesised << "\n" << compact_rendering(parsed->ast, parsed->root);
  return true;
}

TEST(ExprPrecedenceDifferential, WrittenCases) {
  testing::SqliteOracle oracle;
  const std::string cases[] = {
      // Comparisons bind tighter than equality.
      "3 = 1 < 2", "1 = 2 > 1", "0 == 1 <= 0", "1 != 2 >= 3", "1 <> 0 < 1", "2 < 1 = 0",
      // IS, IN, LIKE, GLOB and BETWEEN sit with the equality operators.
      "1 IS 1 < 2", "2 IS NOT 2 < 1", "0 IS DISTINCT FROM 1 < 2", "1 < 2 IS 0", "0 = 1 IS 0",
      "1 = 1 IN (1)", "2 < 3 IN (1)", "1 IN (1) = 1", "1 NOT IN (2) < 1",
      "'a' LIKE 'a' < 1", "'a' LIKE 'b' = 0", "1 < 2 LIKE 1", "'b' GLOB 'a' < 'c'",
      "'a' LIKE 'a' ESCAPE 'x' = 1", "'a' LIKE 'a' ESCAPE 'b' < 'c'",
      "0 = 1 ISNULL", "1 < 1 NOTNULL", "1 = 1 NOT NULL", "1 AND 0 NOT NULL", "NOT 0 NOT NULL",
      // BETWEEN's bounds: the lower takes the equality operators, the upper
      // stops before them.
      "1 BETWEEN 0 = 0 AND 2", "1 BETWEEN 0 IS 0 AND 2", "1 BETWEEN 1 LIKE 1 AND 2", "1 BETWEEN 1 IN (1) AND 2",
      "1 BETWEEN 0 ISNULL AND 2", "1 BETWEEN 0 BETWEEN 0 AND 1 AND 2", "1 BETWEEN NOT 0 AND 2",
      "1 BETWEEN 0 AND 2 = 1", "1 BETWEEN 0 AND 0 < 1", "1 NOT BETWEEN 2 < 3 AND 0 = 0",
      "1 BETWEEN 1 AND 2 BETWEEN 0 AND 1", "1 BETWEEN 0 AND 1 AND 0", "1 BETWEEN 0 AND 1 OR 5",
      // The rest of the ladder around them.
      "NOT 1 = 2", "1 = NOT 0 = 1", "1 = NOT 0 AND 0", "1 < 2 & 3", "1 & 2 < 3", "- 1 < 0 = 1",
      "1 + 2 * 3 = 7 < 2", "'a' || 'b' = 'ab' < 2", "1 COLLATE nocase < 2", "'A' = 'a' COLLATE nocase = 1",
      // IS NULL and IS NOT NULL test for NULL unless a tighter operator
      // follows: then the NULL begins IS's right operand.
      "NULL IS NULL || 3 > NULL", "1 IS NULL + 1", "1 IS NOT NULL + 1", "1 IS NULL COLLATE nocase = 0",
      "1 IS NULL = 0", "1 IS NULL IS NULL", "1 IS NOT NULL AND 0", "2 IS NOT NULL < 1",
      // Refused by both; an OR in BETWEEN's lower bound runs on to the end.
      "1 BETWEEN 0 AND 1 ESCAPE 2", "1 < 2 BETWEEN", "1 = = 2", "1 BETWEEN 0 OR 1 AND 2",
      "1 BETWEEN 0 OR 1 AND 2 AND 3", "2 BETWEEN 0 OR 1 )", "1 BETWEEN NOT 0 OR 1 AND 2",
  };
  for (const std::string& c : cases) check(oracle, c);
  // A row value compared with a scalar: (1,2) = ((1,2) < 3).
  EXPECT_EQ(our_error("(1,2) = (1,2) < 3"), "row value misused");
  EXPECT_EQ(oracle.prepare_error("SELECT (1,2) = (1,2) < 3"), "row value misused");
  check(oracle, "(1,2) < (1,3) = 1");
  check(oracle, "(1,2) = (1,2) = 1");
}

// Flat chains of operands and operators, most of them mixing levels; many
// are not well formed, which both sides must refuse alike.
std::string random_chain(std::mt19937& rng) {
  static constexpr std::string_view kOperands[] = {"0", "1", "2", "3", "NULL", "'a'", "'A'", "'b'", "'%'"};
  static constexpr std::string_view kPrefixes[] = {"NOT ", "- ", "~ "};
  // An operator, and whether an operand follows it.
  struct Form {
    std::string_view text;
    bool operand_follows;
  };
  static constexpr Form kForms[] = {
      {"=", true},          {"==", true},        {"!=", true},         {"<>", true},
      {"<", true},          {"<=", true},        {">", true},          {">=", true},
      {"IS", true},         {"IS NOT", true},    {"IS DISTINCT FROM", true},
      {"AND", true},        {"AND", true},       {"OR", true},         {"+", true},
      {"*", true},          {"||", true},        {"&", true},          {"<<", true},
      {"BETWEEN", true},    {"BETWEEN", true},   {"NOT BETWEEN", true},
      {"LIKE", true},       {"NOT LIKE", true},  {"GLOB", true},       {"ESCAPE", true},
      {"IN (1, 'a')", false}, {"NOT IN (0)", false}, {"ISNULL", false}, {"NOTNULL", false},
      {"NOT NULL", false},  {"IS NULL", false},  {"COLLATE nocase", false},
  };
  auto operand = [&rng]() {
    std::string out;
    if (rng() % 6 == 0) out += kPrefixes[rng() % std::size(kPrefixes)];
    return out + std::string(kOperands[rng() % std::size(kOperands)]);
  };
  std::string out = operand();
  const int operators = 2 + static_cast<int>(rng() % 4);
  for (int i = 0; i < operators; ++i) {
    const Form& form = kForms[rng() % std::size(kForms)];
    out += " ";
    out += form.text;
    if (form.operand_follows) out += " " + operand();
  }
  return out;
}

TEST(ExprPrecedenceDifferential, RandomOperatorChains) {
  testing::SqliteOracle oracle;
  const std::uint32_t seed = 20260101;
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    if (check(oracle, random_chain(rng))) ++accepted;
  }
  // Enough chains are well formed for their values to say something.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace qv::sql
