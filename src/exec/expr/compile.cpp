// compile: lowered trees into evaluator nodes, specialising on column kinds.

#include <algorithm>

#include "exec/expr/inset.h"
#include "exec/expr/nodes.h"
#include "exec/expr/vector_filter.h"

namespace qv::exec::expr::tree {
namespace {

// Matches a bare integer literal and nothing else: a real 3.0, a parameter, or a literal under a
// Unary node gives nullopt, and the caller takes its general path.
std::optional<std::int64_t> integer_literal(const ExprTree& t) {
  const auto* lit = std::get_if<ExprTree::Literal>(&t.node);
  if (!lit || lit->datum.kind() != DatumKind::Integer) return std::nullopt;
  return lit->datum.view().as_integer();
}

// A missing child is not an error: it yields an empty EvalPtr, which the node builder receives as
// "absent". This serves parts such as a CASE without ELSE or a LIKE without ESCAPE.
Result<EvalPtr> optional_child(const Child& child, std::span<const std::uint8_t> kinds) {
  if (!child) return EvalPtr();
  return compile_rows(*child, kinds);
}

// Keeps the order of the trees, which is the argument order of the node built from them. The first
// tree that fails to compile ends the list with its error.
Result<std::vector<EvalPtr>> rows_list(std::span<const ExprTree> trees, std::span<const std::uint8_t> kinds) {
  std::vector<EvalPtr> out;
  out.reserve(trees.size());
  for (const ExprTree& t : trees) {
    QV_TRY(EvalPtr node, compile_rows(t, kinds));
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace

// Wraps the root alone. The recursion below goes through compile_rows, so inner nodes are never
// offered to vector_filter::wrap; calling compile for a child would change that.
Result<EvalPtr> compile(const ExprTree& tree, std::span<const std::uint8_t> kinds) {
  QV_TRY(EvalPtr eval, compile_rows(tree, kinds));
  return vector_filter::wrap(tree, kinds, std::move(eval));
}

// Compiles children first and moves them into the node for the parent. A kind is looked up by
// column position, and 0 stands for integer in the tests below. Every node type needs its own
// branch here, because whatever falls through is taken to be a Pattern.
Result<EvalPtr> compile_rows(const ExprTree& tree, std::span<const std::uint8_t> kinds) {
  using E = ExprTree;
  namespace n = nodes;
  const auto& node = tree.node;
  if (auto* t = std::get_if<E::Column>(&node)) return n::column(t->position);
  if (auto* t = std::get_if<E::Literal>(&node)) return n::literal(t->datum);
  if (auto* t = std::get_if<E::Parameter>(&node)) return n::parameter(t->slots, t->number);
  if (auto* t = std::get_if<E::RowOffset>(&node)) {
    QV_TRY(EvalPtr rowid, compile_rows(*t->rowid, kinds));
    return n::row_offset(t->directory, std::move(rowid));
  }
  if (auto* t = std::get_if<E::External>(&node)) {
    QV_TRY(std::vector<EvalPtr> args, rows_list(t->arguments, kinds));
    return n::external(std::move(args), t->body);
  }
  if (auto* t = std::get_if<E::Raise>(&node)) {
    QV_TRY(EvalPtr computed, optional_child(t->computed, kinds));
    return n::raise(t->message, std::move(computed), t->code, t->unwind);
  }
  if (auto* t = std::get_if<E::Arith>(&node)) {
    QV_TRY(EvalPtr l, compile_rows(*t->left, kinds));
    QV_TRY(EvalPtr r, compile_rows(*t->right, kinds));
    // The integer form is chosen only if both operands are statically known to be integers; one
    // uncertain side is enough to lose it.
    const bool ints = static_type(*t->left, kinds) == 0 && static_type(*t->right, kinds) == 0;
    return n::arith(std::move(l), std::move(r), t->op, ints);
  }
  if (auto* t = std::get_if<E::Compare>(&node)) {
    // Shortcut for an integer column on the left and an integer literal on the right. With
    // kinds[2] == 0, column 2 > 10 becomes one node holding position 2 and constant 10, and
    // neither child is compiled. With the literal on the left, the general path is used.
    if (const auto* col = std::get_if<E::Column>(&t->left->node)) {
      const auto c = integer_literal(*t->right);
      // The size test must come before the lookup: a position beyond kinds has no known kind and
      // takes the general path.
      if (c && col->position < kinds.size() && kinds[col->position] == 0)
        return n::int_column_against_constant(col->position, *c, t->op);
    }
    QV_TRY(EvalPtr l, compile_rows(*t->left, kinds));
    QV_TRY(EvalPtr r, compile_rows(*t->right, kinds));
    const bool ints = static_type(*t->left, kinds) == 0 && static_type(*t->right, kinds) == 0;
    return n::compare(std::move(l), std::move(r), t->op, ints);
  }
  if (auto* t = std::get_if<E::AffinityCompare>(&node)) {
    QV_TRY(EvalPtr l, compile_rows(*t->left, kinds));
    QV_TRY(EvalPtr r, compile_rows(*t->right, kinds));
    return n::affinity_compare(t->collation, std::move(l), std::move(r), t->op, t->affinity);
  }
  if (auto* t = std::get_if<E::And>(&node)) {
    QV_TRY(EvalPtr l, compile_rows(*t->left, kinds));
    QV_TRY(EvalPtr r, compile_rows(*t->right, kinds));
    return n::conjunction(std::move(l), std::move(r));
  }
  if (auto* t = std::get_if<E::Or>(&node)) {
    QV_TRY(EvalPtr l, compile_rows(*t->left, kinds));
    QV_TRY(EvalPtr r, compile_rows(*t->right, kinds));
    return n::disjunction(std::move(l), std::move(r));
  }
  if (auto* t = std::get_if<E::Not>(&node)) {
    QV_TRY(EvalPtr c, compile_rows(*t->operand, kinds));
    return n::negation(std::move(c));
  }
  if (auto* t = std::get_if<E::IsNull>(&node)) {
    QV_TRY(EvalPtr c, compile_rows(*t->operand, kinds));
    // The flag selects the sense of the test: true for IS NULL, false for NOT NULL below.
    return n::null_test(std::move(c), true);
  }
  if (auto* t = std::get_if<E::NotNull>(&node)) {
    QV_TRY(EvalPtr c, compile_rows(*t->operand, kinds));
    return n::null_test(std::move(c), false);
  }
  if (auto* t = std::get_if<E::Length>(&node)) {
    QV_TRY(EvalPtr c, compile_rows(*t->operand, kinds));
    return n::length(std::move(c));
  }
  if (auto* t = std::get_if<E::Function>(&node)) {
    QV_TRY(std::vector<EvalPtr> args, rows_list(t->arguments, kinds));
    return n::function(std::move(args), t->collation, t->function, t->context);
  }
  if (auto* t = std::get_if<E::Math>(&node)) {
    QV_TRY(std::vector<EvalPtr> args, rows_list(t->arguments, kinds));
    return n::math(std::move(args), t->function);
  }
  if (auto* t = std::get_if<E::Time>(&node)) {
    QV_TRY(std::vector<EvalPtr> args, rows_list(t->arguments, kinds));
    return n::time(std::move(args), t->now, t->function, t->pure_use);
  }
  if (auto* t = std::get_if<E::GeneralArith>(&node)) {
    QV_TRY(EvalPtr l, compile_rows(*t->left, kinds));
    QV_TRY(EvalPtr r, compile_rows(*t->right, kinds));
    const auto c = integer_literal(*t->right);
    // Division or modulo by a literal gets its own node, so x / 7 qualifies and x / y does not.
    // Zero is excluded because it has no quotient, and -1 because the smallest 64-bit integer
    // divided by it overflows. Both go to the general node.
    if ((t->op == sql::BinaryOp::Divide || t->op == sql::BinaryOp::Modulo) && c && *c != 0 && *c != -1)
      return n::int_by_constant(*c, std::move(l), std::move(r), t->length_limit, t->op);
    return n::general_arith(std::move(l), std::move(r), t->length_limit, t->op);
  }
  if (auto* t = std::get_if<E::Json>(&node)) {
    QV_TRY(std::vector<EvalPtr> args, rows_list(t->arguments, kinds));
    return n::json(std::move(args), t->function);
  }
  if (auto* t = std::get_if<E::Unary>(&node)) {
    QV_TRY(EvalPtr c, compile_rows(*t->operand, kinds));
    return n::unary(std::move(c), t->op);
  }
  if (auto* t = std::get_if<E::Cast>(&node)) {
    QV_TRY(EvalPtr c, compile_rows(*t->operand, kinds));
    return n::cast(std::move(c), t->target);
  }
  if (auto* t = std::get_if<E::ApplyAffinity>(&node)) {
    QV_TRY(EvalPtr c, compile_rows(*t->operand, kinds));
    return n::apply_affinity(std::move(c), t->affinity, t->to_real);
  }
  if (auto* t = std::get_if<E::Is>(&node)) {
    QV_TRY(EvalPtr l, compile_rows(*t->left, kinds));
    QV_TRY(EvalPtr r, compile_rows(*t->right, kinds));
    return n::is_test(t->collation, std::move(l), std::move(r), t->negated, t->affinity);
  }
  if (auto* t = std::get_if<E::Between>(&node)) {
    // The tested operand is compiled into a single node shared by both bounds, while each bound
    // brings its own collation and affinity.
    QV_TRY(EvalPtr x, compile_rows(*t->operand, kinds));
    QV_TRY(EvalPtr lo, compile_rows(*t->low, kinds));
    QV_TRY(EvalPtr hi, compile_rows(*t->high, kinds));
    return n::between(t->low_collation, t->high_collation, std::move(x), std::move(lo), std::move(hi), t->negated,
                      t->low_affinity, t->high_affinity);
  }
  if (auto* t = std::get_if<E::In>(&node)) {
    QV_TRY(EvalPtr x, compile_rows(*t->operand, kinds));
    // Eight or more constants: a set prepared once.
    const bool constants = t->items.size() >= 8 && std::ranges::all_of(t->items, [](const ExprTree& item) {
      return std::holds_alternative<E::Literal>(item.node);
    });
    // The literals' values are copied out and no evaluators are built for them. Seven literals, or
    // eight items of which one is a column, take the list path below.
    if (constants) {
      std::vector<OwnedDatum> values;
      for (const ExprTree& item : t->items) values.push_back(std::get<E::Literal>(item.node).datum);
      return inset::InSet::make(t->negated, std::move(x), values, t->affinity, t->collation);
    }
    QV_TRY(std::vector<EvalPtr> items, rows_list(t->items, kinds));
    return n::in_list(std::move(items), t->collation, std::move(x), t->negated, t->affinity);
  }
  if (auto* t = std::get_if<E::Case>(&node)) {
    std::vector<n::CompiledArm> arms;
    arms.reserve(t->arms.size());
    // Arms stay in source order, which matters because the first matching WHEN decides a CASE.
    for (const auto& [when, then] : t->arms) {
      QV_TRY(EvalPtr w, compile_rows(when, kinds));
      QV_TRY(EvalPtr th, compile_rows(then, kinds));
      arms.push_back({std::move(w), std::move(th)});
    }
    // An empty operand marks the form CASE WHEN condition, as opposed to CASE x WHEN value.
    QV_TRY(EvalPtr operand, optional_child(t->operand, kinds));
    QV_TRY(EvalPtr otherwise, optional_child(t->otherwise, kinds));
    return n::case_of(std::move(arms), t->comparisons, std::move(operand), std::move(otherwise));
  }
  // The last alternative is fetched without a test: std::get throws std::bad_variant_access if a
  // node type has no branch above.
  const auto& t = std::get<E::Pattern>(node);
  QV_TRY(EvalPtr x, compile_rows(*t.operand, kinds));
  QV_TRY(EvalPtr p, compile_rows(*t.pattern, kinds));
  QV_TRY(EvalPtr e, optional_child(t.escape, kinds));
  return n::pattern(std::move(e), std::move(x), std::move(p), t.negated, t.kind, t.case_sensitive_like);
}

}  // namespace qv::exec::expr::tree
