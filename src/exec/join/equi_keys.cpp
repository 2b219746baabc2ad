#include "exec/join/equi_keys.h"

namespace qv::exec {

using expr::tree::ExprTree;

void collect_conjuncts(const ExprTree& tree, std::vector<const ExprTree*>& out) {
  const ExprTree* at = &tree;
  while (const auto* both = std::get_if<ExprTree::And>(&at->node)) {
    collect_conjuncts(*both->left, out);
    at = &*both->right;
  }
  out.push_back(at);
}

namespace autoindex {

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
    if (typed->op != expr::tree::CompareOp::Equal || !(typed->collation == Collation::Binary)) return std::nullopt;
    left = &*typed->left;
    right = &*typed->right;
    affinity = typed->affinity;
  } else {
    return std::nullopt;
  }
  const auto* a = std::get_if<ExprTree::Column>(&left->node);
  const auto* b = std::get_if<ExprTree::Column>(&right->node);
  if (!a || !b) return std::nullopt;
  const std::uint64_t end = outer_width > UINT64_MAX - inner_width ? UINT64_MAX : outer_width + inner_width;
  auto side = [&](std::uint64_t p) { return p < outer_width ? 0 : p < end ? 1 : 2; };
  const ExprTree* outer = nullptr;
  const ExprTree* inner = nullptr;
  if (side(a->position) == 0 && side(b->position) == 1) {
    outer = left;
    inner = right;
  } else if (side(a->position) == 1 && side(b->position) == 0) {
    outer = right;
    inner = left;
  } else {
    return std::nullopt;
  }
  std::optional<ExprTree> moved = copy_key_value(*inner, outer_width);
  if (!moved) return std::nullopt;
  ExprTree outer_key = ExprTree::column(std::get<ExprTree::Column>(outer->node).position);
  ExprTree inner_key = std::move(*moved);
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
    keys.outer.push_back(std::move(pair->first));
    keys.inner.push_back(std::move(pair->second));
  }
  if (keys.outer.empty()) return std::nullopt;
  return keys;
}

}  // namespace autoindex
}  // namespace qv::exec
