/*
 * Picks a node's direct children at compile time, one branch for each group of node types that
 * keep their children in the same fields. The walk goes one level deep, so a caller that wants the
 * whole tree recurses from its sink. A node type named in no branch yields nothing, so a new type
 * with children must be added here or walks will silently pass over them.
 */
#pragma once
// The direct children of a bound expression, visited without a vector or a
// type-erased callback: the walks a statement's preparation repeats call it.

#include <type_traits>
#include <variant>

#include "sql/bound/bound.h"

namespace qv::sql {

// Calls `sink` with a pointer to each direct child, in children() order.
template <class Expr, class Sink>
void visit_children(Expr& e, Sink&& sink) {
  // For owned children that may be absent, such as a CASE without ELSE: a null one is skipped, so
  // the sink never receives a null pointer from here.
  auto add = [&](auto& child) {
    if (child) sink(child.get());
  };
  // List items are held by value, so the sink gets pointers into the list and must not grow or
  // shrink it during the visit.
  auto add_all = [&](auto& list) {
    for (auto& item : list) sink(&item);
  };
  std::visit(
      [&](auto& node) {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, BoundExpr::Raise>) {
          add(node.computed);
        } else if constexpr (std::is_same_v<T, BoundExpr::External> || std::is_same_v<T, BoundExpr::VirtualFunction> ||
                             std::is_same_v<T, BoundExpr::Time> || std::is_same_v<T, BoundExpr::Math> ||
                             std::is_same_v<T, BoundExpr::Json> || std::is_same_v<T, BoundExpr::Function>) {
          add_all(node.arguments);
        } else if constexpr (std::is_same_v<T, BoundExpr::Unary> || std::is_same_v<T, BoundExpr::Not> ||
                             std::is_same_v<T, BoundExpr::IsNull> || std::is_same_v<T, BoundExpr::Cast> ||
                             std::is_same_v<T, BoundExpr::Collate> || std::is_same_v<T, BoundExpr::Subquery>) {
          // For a Subquery this reaches only the operand. Its block is not visited, so a walk that
          // cares about the inner select must handle it itself.
          add(node.operand);
        } else if constexpr (std::is_same_v<T, BoundExpr::Arithmetic> || std::is_same_v<T, BoundExpr::Compare> ||
                             std::is_same_v<T, BoundExpr::And> || std::is_same_v<T, BoundExpr::Or> ||
                             std::is_same_v<T, BoundExpr::Is>) {
          add(node.left);
          add(node.right);
        } else if constexpr (std::is_same_v<T, BoundExpr::Between>) {
          add(node.operand);
          add(node.low);
          add(node.high);
        } else if constexpr (std::is_same_v<T, BoundExpr::InList>) {
          add(node.operand);
          add_all(node.list);
        } else if constexpr (std::is_same_v<T, BoundExpr::Case>) {
          add(node.operand);
          // Each WHEN is visited before its own THEN, after the operand and before ELSE.
          for (auto& [when, then] : node.branches) {
            sink(&when);
            sink(&then);
          }
          add(node.otherwise);
        } else if constexpr (std::is_same_v<T, BoundExpr::Pattern>) {
          add(node.operand);
          add(node.pattern);
          add(node.escape);
        } else if constexpr (std::is_same_v<T, BoundExpr::Generated>) {
          add(node.operand);
          add(node.present);
        }
      },
      e.node);
}

}  // namespace qv::sql
