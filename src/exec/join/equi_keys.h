#pragma once
// Equality keys of a join condition. A lowered condition over the joined row
// (outer columns first, inner columns after) has keys when every AND term is
// an equality between an expression of outer columns and one of inner
// columns (plain columns, arithmetic, casts and functions whose value
// depends only on their arguments), compared plainly or under BINARY with an
// affinity; the inner keys are moved onto the inner row.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "exec/expr/tree.h"

namespace qv::exec {

// Appends the AND terms of the tree in reading order; they borrow the tree.
void collect_conjuncts(const expr::tree::ExprTree& tree, std::vector<const expr::tree::ExprTree*>& out);

namespace autoindex {

struct EquiKeys {
  std::vector<expr::tree::ExprTree> outer;
  std::vector<expr::tree::ExprTree> inner;
};

// A column of the inner side moved onto the inner row; none for an outer column.
std::optional<expr::tree::ExprTree> copy_key_value(const expr::tree::ExprTree& key, std::uint64_t outer_width);

// The outer and the inner key of one AND term, when it is such an equality.
std::optional<std::pair<expr::tree::ExprTree, expr::tree::ExprTree>> equi_key_of(const expr::tree::ExprTree& term,
                                                                                 std::uint64_t outer_width,
                                                                                 std::uint64_t inner_width);

std::optional<EquiKeys> equi_keys(const expr::tree::ExprTree& predicate, std::uint64_t outer_width,
                                  std::uint64_t inner_width);

}  // namespace autoindex
}  // namespace qv::exec
