/*
 * Answers yes-or-no questions about parse trees by testing one node at a time. any_node supplies
 * the walk and stops at the first node for which the predicate holds; the predicates look at a
 * single node and leave its children to the walk. A caller combines the two, as
 * expression_is_volatile does at the end.
 */
#include "sql/schema_expr/predicates.h"

#include <vector>

#include "sql/bound/schema_info.h"
#include "sql/function_registry.h"

namespace qv::sql {
namespace schema_expr {
namespace {

// Pushes the children the walk visits, last first, so they pop in order.
void push_children(const Expr& node, std::vector<ExprId>& pending) {
  // For a + b the list is a, b; it is appended to the stack reversed, so that a is on top and
  // popped first.
  std::vector<ExprId> children;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Unary> || std::is_same_v<T, Expr::Collate> ||
                      std::is_same_v<T, Expr::Cast> || std::is_same_v<T, Expr::IsNull>) {
          children.push_back(n.operand);
        } else if constexpr (std::is_same_v<T, Expr::Binary> || std::is_same_v<T, Expr::Is>) {
          children.push_back(n.left);
          children.push_back(n.right);
        } else if constexpr (std::is_same_v<T, Expr::Pattern>) {
          children.push_back(n.operand);
          children.push_back(n.pattern);
          if (n.escape) children.push_back(*n.escape);
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          children.push_back(n.operand);
          children.push_back(n.low);
          children.push_back(n.high);
        } else if constexpr (std::is_same_v<T, Expr::In>) {
          children.push_back(n.operand);
          // With a SELECT on the right only the operand is followed, which keeps the walk out of
          // the subquery. EXISTS and scalar subqueries match no branch here and so add no
          // children.
          if (const auto* list = std::get_if<InRhs::List>(&n.rhs.value)) {
            children.insert(children.end(), list->items.begin(), list->items.end());
          }
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          if (n.operand) children.push_back(*n.operand);
          for (const auto& [when, then] : n.branches) {
            children.push_back(when);
            children.push_back(then);
          }
          if (n.otherwise) children.push_back(*n.otherwise);
        } else if constexpr (std::is_same_v<T, Expr::Function>) {
          // The argument list is optional, and a call without one adds only its filter. The OVER
          // clause is not followed.
          if (n.arguments) children.insert(children.end(), n.arguments->begin(), n.arguments->end());
          if (n.filter) children.push_back(*n.filter);
        } else if constexpr (std::is_same_v<T, Expr::RowValue>) {
          children.insert(children.end(), n.items.begin(), n.items.end());
        } else if constexpr (std::is_same_v<T, Expr::Raise>) {
          if (n.message) children.push_back(*n.message);
        }
      },
      node.node);
  pending.insert(pending.end(), children.rbegin(), children.rend());
}

}  // namespace

bool any_node(const Ast& ast, ExprId id, NodePredicate holds) {
  // An explicit stack keeps deep nesting off the call stack.
  std::vector<ExprId> pending{id};
  while (!pending.empty()) {
    const ExprId next = pending.back();
    pending.pop_back();
    // An id outside the arena is skipped rather than ending the walk, so the nodes still waiting
    // are examined.
    if (next.index >= ast.exprs().size()) continue;
    const Expr& node = ast.expr(next);
    if (holds(ast, node)) return true;
    push_children(node, pending);
  }
  return false;
}

bool is_subquery(const Ast&, const Expr& node) {
  // IN is tested separately because it counts only with a SELECT on its right; `a IN (1, 2)` does
  // not.
  if (node.kind() == Expr::Kind::Exists || node.kind() == Expr::Kind::Subquery) return true;
  const auto* in = node.as<Expr::In>();
  return in != nullptr && in->rhs.kind() == InRhs::Kind::Select;
}

bool is_qualified_column(const Ast&, const Expr& node) {
  const auto* column = node.as<Expr::Column>();
  return column != nullptr && column->table.has_value();
}

bool is_non_deterministic(const Ast& ast, const Expr& node) {
  // The three CURRENT_ keywords are stored as literals, not as calls, so the function lookup below
  // would not see them.
  if (const auto* literal = node.as<Literal>()) {
    return literal->kind == Literal::Kind::CurrentDate || literal->kind == Literal::Kind::CurrentTime ||
           literal->kind == Literal::Kind::CurrentTimestamp;
  }
  const auto* call = node.as<Expr::Function>();
  if (call == nullptr) return false;
  // A date and time function is deterministic as far as the schema goes: one
  // that reads the clock ('now', 'localtime') is refused when a row is
  // written, as SQLite refuses it.
  return function::is_volatile(ast.folded(call->name));
}

// Judges the node alone. For abs(b) the call itself gives false, and the walk then finds the
// column b. Under `default` a new node kind counts as constant until it is listed here.
bool is_non_constant_default(const Ast&, const Expr& node) {
  switch (node.kind()) {
    case Expr::Kind::Parameter:
    case Expr::Kind::Column:
    case Expr::Kind::Star:
    case Expr::Kind::Exists:
    case Expr::Kind::Subquery:
    case Expr::Kind::Raise:
      return true;
    case Expr::Kind::In:
      // The list form is let through; its items are judged when the walk reaches them.
      return node.as<Expr::In>()->rhs.kind() != InRhs::Kind::List;
    case Expr::Kind::Function:
      return node.as<Expr::Function>()->over.has_value();
    default:
      return false;
  }
}

}  // namespace schema_expr

// Gives false for an id outside the arena, and does not look into subqueries or window
// definitions, since any_node does not.
bool expression_is_volatile(const Ast& ast, ExprId id) {
  return schema_expr::any_node(ast, id, schema_expr::is_non_deterministic);
}

}  // namespace qv::sql
