/*
 * Splits a join condition into pairs of outer and inner key expressions. equi_keys breaks the
 * predicate into AND terms, and equi_key_of accepts a term when side_of finds that one operand
 * reads just outer columns and the other just inner ones. The inner operand is copied and shifted
 * onto the inner row, and both copies are wrapped in the comparison's affinity if it has one. A
 * single term that does not fit leaves the whole predicate without keys, so a result always stands
 * for the complete condition.
 */
#include "exec/join/equi_keys.h"

#include <type_traits>
#include <variant>

namespace qv::exec {

using expr::tree::ExprTree;

// Recurses into left children but loops down the right ones, so a long right-leaning chain needs
// no deep stack. For (a AND b) AND c the recursion appends a and b before the loop reaches c.
void collect_conjuncts(const ExprTree& tree, std::vector<const ExprTree*>& out) {
  const ExprTree* at = &tree;
  while (const auto* both = std::get_if<ExprTree::And>(&at->node)) {
    collect_conjuncts(*both->left, out);
    at = &*both->right;
  }
  out.push_back(at);
}

namespace autoindex {
namespace {

constexpr int kNoSide = -1;
constexpr int kMixed = -2;

// Functions whose value may change between calls with the same arguments.
bool varies_between_calls(sql::ScalarFunction function) {
  switch (function) {
    case sql::ScalarFunction::Random:
    case sql::ScalarFunction::RandomBlob:
    case sql::ScalarFunction::Changes:
    case sql::ScalarFunction::TotalChanges:
    case sql::ScalarFunction::LastInsertRowid:
      return true;
    default:
      return false;
  }
}

// The side every column of a key expression reads (0 the outer row, 1 the
// inner one), kNoSide when it reads none, kMixed when it reads both or holds
// a form a key may not (a subquery's answer, a varying function, RAISE).
int side_of(const ExprTree& tree, std::uint64_t outer_width, std::uint64_t end) {
  int side = kNoSide;
  auto meet = [&](int other) {
    // kMixed is final: a later 0 or 1 differs from it and gives kMixed again, and a later kNoSide
    // changes nothing.
    if (other == kMixed || (side != kNoSide && other != kNoSide && other != side)) {
      side = kMixed;
    } else if (other != kNoSide) {
      side = other;
    }
  };
  auto each = [&](const auto&... children) { (meet(side_of(*children, outer_width, end)), ...); };
  auto list = [&](const expr::tree::TreeList& trees) {
    for (const ExprTree& child : trees) meet(side_of(child, outer_width, end));
  };
  std::visit(
      [&](const auto& node) {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, ExprTree::Column>) {
          // With outer_width 3 and end 5, positions 0 to 2 are the outer side, 3 and 4 the inner
          // one, and 5 onwards rule the key out.
          meet(node.position < outer_width ? 0 : node.position < end ? 1 : kMixed);
        } else if constexpr (std::is_same_v<Node, ExprTree::Literal> || std::is_same_v<Node, ExprTree::Parameter>) {
        } else if constexpr (std::is_same_v<Node, ExprTree::Arith> || std::is_same_v<Node, ExprTree::GeneralArith>) {
          each(node.left, node.right);
        } else if constexpr (std::is_same_v<Node, ExprTree::Unary> || std::is_same_v<Node, ExprTree::Cast> ||
                             std::is_same_v<Node, ExprTree::ApplyAffinity> ||
                             std::is_same_v<Node, ExprTree::Length>) {
          each(node.operand);
        } else if constexpr (std::is_same_v<Node, ExprTree::Math>) {
          list(node.arguments);
        } else if constexpr (std::is_same_v<Node, ExprTree::Function>) {
          if (varies_between_calls(node.function)) {
            side = kMixed;
          } else {
            list(node.arguments);
          }
        } else {
          // Refuses every form without a branch above, so a new node type cannot become a key
          // unnoticed.
          side = kMixed;
        }
      },
      tree.node);
  return side;
}

// Moves every column of the tree (one side_of accepted) back by `by`.
void shift_columns(ExprTree& tree, std::uint64_t by) {
  // Forms without a branch are passed over silently. Whatever side_of accepts with columns below
  // it must be handled here too, or those columns would keep their joined-row positions.
  std::visit(
      [&](auto& node) {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, ExprTree::Column>) {
          // Cannot wrap below zero, since side_of gave 1 and each position is therefore at least
          // outer_width; with a shift of 3, position 4 becomes 1.
          node.position -= by;
        } else if constexpr (std::is_same_v<Node, ExprTree::Arith> || std::is_same_v<Node, ExprTree::GeneralArith>) {
          shift_columns(*node.left, by);
          shift_columns(*node.right, by);
        } else if constexpr (std::is_same_v<Node, ExprTree::Unary> || std::is_same_v<Node, ExprTree::Cast> ||
                             std::is_same_v<Node, ExprTree::ApplyAffinity> ||
                             std::is_same_v<Node, ExprTree::Length>) {
          shift_columns(*node.operand, by);
        } else if constexpr (std::is_same_v<Node, ExprTree::Math> || std::is_same_v<Node, ExprTree::Function>) {
          for (ExprTree& child : node.arguments) shift_columns(child, by);
        }
      },
      tree.node);
}

}  // namespace

// Takes bare columns only and does not check the upper end of the inner row, which is left to the
// caller. With outer_width 3, position 5 becomes column 2.
std::optional<ExprTree> copy_key_value(const ExprTree& key, std::uint64_t outer_width) {
  const auto* column = std::get_if<ExprTree::Column>(&key.node);
  if (!column || column->position < outer_width) return std::nullopt;
  return ExprTree::column(column->position - outer_width);
}

std::optional<std::pair<ExprTree, ExprTree>> equi_key_of(const ExprTree& term, std::uint64_t outer_width,
                                                         std::uint64_t inner_width) {
  const ExprTree* left = nullptr;
  const ExprTree* right = nullptr;
  std::optional<Affinity> affinity;
  if (const auto* plain = std::get_if<ExprTree::Compare>(&term.node)) {
    if (plain->op != expr::tree::CompareOp::Equal) return std::nullopt;
    left = &*plain->left;
    right = &*plain->right;
  } else if (const auto* typed = std::get_if<ExprTree::AffinityCompare>(&term.node)) {
    // The keys carry no collation, and one other than BINARY may hold texts with different bytes
    // equal.
    if (typed->op != expr::tree::CompareOp::Equal || !(typed->collation == Collation::Binary)) return std::nullopt;
    left = &*typed->left;
    right = &*typed->right;
    affinity = typed->affinity;
  } else {
    return std::nullopt;
  }
  // Capped at the maximum, because a wrapped sum would be small and make real inner columns count
  // as out of range.
  const std::uint64_t end = outer_width > UINT64_MAX - inner_width ? UINT64_MAX : outer_width + inner_width;
  const int left_side = side_of(*left, outer_width, end);
  const int right_side = side_of(*right, outer_width, end);
  const ExprTree* outer = nullptr;
  const ExprTree* inner = nullptr;
  // The operands may stand in either order. A comparison with a constant, such as column = 5, has
  // kNoSide on one side and is refused.
  if (left_side == 0 && right_side == 1) {
    outer = left;
    inner = right;
  } else if (left_side == 1 && right_side == 0) {
    outer = right;
    inner = left;
  } else {
    return std::nullopt;
  }
  ExprTree outer_key = *outer;
  ExprTree inner_key = *inner;
  // Works on the copy, so the term itself keeps its positions in the joined row.
  shift_columns(inner_key, outer_width);
  // Each key is later evaluated apart from the comparison, so the affinity has to travel with both
  // of them.
  if (affinity) {
    outer_key = ExprTree::ApplyAffinity{expr::tree::Child(std::move(outer_key)), *affinity, false};
    inner_key = ExprTree::ApplyAffinity{expr::tree::Child(std::move(inner_key)), *affinity, false};
  }
  return std::pair{std::move(outer_key), std::move(inner_key)};
}

std::optional<EquiKeys> equi_keys(const ExprTree& predicate, std::uint64_t outer_width, std::uint64_t inner_width) {
  std::vector<const ExprTree*> terms;
  collect_conjuncts(predicate, terms);
  EquiKeys keys;
  for (const ExprTree* term : terms) {
    auto pair = equi_key_of(*term, outer_width, inner_width);
    if (!pair) return std::nullopt;
    // Entries at the same index come from the same term, so the two lists must grow together.
    keys.outer.push_back(std::move(pair->first));
    keys.inner.push_back(std::move(pair->second));
  }
  if (keys.outer.empty()) return std::nullopt;
  return keys;
}

}  // namespace autoindex
}  // namespace qv::exec
