/*
 * Computes a value from a bound expression with no row to read. evaluate takes a bare parameter
 * straight from the parameters; anything else is lowered to a tree, offered to fold, and compiled
 * only if fold gives none. Affinity is applied last on each of these paths. A none from fold is no
 * error, only a sign that the compiled path must decide.
 */
#include "exec/constant.h"

#include "exec/expr/lower.h"
#include "scalar/eval.h"
#include "value/affinity.h"

namespace qv::exec::constant {
namespace {

using expr::tree::ExprTree;

Result<Value> owned(const OwnedDatum& d) { return tree::datum::owned_value(d); }

Result<Value> with_affinity(Value v, std::optional<Affinity> affinity) {
  if (!affinity) return v;
  if ((*affinity == Affinity::Numeric || *affinity == Affinity::Integer) && v.is_integer()) return v;
  Result<Value> converted = affinity::apply_affinity(v, *affinity, TextEncoding::Utf8);
  return converted ? std::move(*converted) : Value();
}

}  // namespace

// Works from the leaves up, and one operand that does not fold makes the whole tree none. For 2 +
// -3 the right side folds to -3 first, then the sum to -1.
std::optional<Value> fold(const ExprTree& tree) {
  if (const auto* lit = std::get_if<ExprTree::Literal>(&tree.node)) {
    auto v = owned(lit->datum);
    return v ? std::optional<Value>(std::move(*v)) : std::nullopt;
  }
  if (const auto* p = std::get_if<ExprTree::Parameter>(&tree.node)) {
    auto slots = p->slots->lock();
    if (slots.broken()) return std::nullopt;
    // Number 0 is read as slot 1. The value is made owned while the lock is still held.
    auto v = slots->read(p->number == 0 ? 1 : p->number).into_owned();
    return v ? std::optional<Value>(std::move(*v)) : std::nullopt;
  }
  if (const auto* a = std::get_if<ExprTree::Arith>(&tree.node)) {
    const std::optional<Value> l = fold(*a->left);
    const std::optional<Value> r = fold(*a->right);
    if (!l || !r) return std::nullopt;
    // This relies on the tree's arithmetic operators having the same order as BinaryOp from Add
    // on: value 2 becomes the second operator after Add. Reordering either enum would silently
    // change the operation.
    const auto op = static_cast<sql::BinaryOp>(static_cast<int>(sql::BinaryOp::Add) + static_cast<int>(a->op));
    auto v = eval::arithmetic(op, *l, *r).into_owned();
    return v ? std::optional<Value>(std::move(*v)) : std::nullopt;
  }
  if (const auto* u = std::get_if<ExprTree::Unary>(&tree.node)) {
    const std::optional<Value> x = fold(*u->operand);
    if (!x) return std::nullopt;
    switch (u->op) {
      case sql::UnaryOp::Identity: return x;
      case sql::UnaryOp::Negate: return eval::negate(*x);
      case sql::UnaryOp::BitNot: return eval::bit_not(*x);
      case sql::UnaryOp::Not: return eval::logical_not(*x);
    }
  }
  return std::nullopt;
}

Result<Value> evaluate_compiled(const ExprTree& tree) {
  QV_TRY(expr::tree::EvalPtr node, expr::tree::compile(tree, {}));
  // No columns but one row, so that logical row 0 exists for the single evaluation.
  const Batch one{{}, 1, std::nullopt};
  QV_TRY(expr::tree::Computed v, node->value(one, 0));
  return owned(std::move(v).into_owned());
}

Result<Value> evaluate(const sql::BoundExpr& expr, TreeCatalog* catalog, physical::params::Params& params,
                       std::optional<Affinity> affinity) {
  if (const auto* p = std::get_if<sql::BoundExpr::Parameter>(&expr.node)) {
    QV_TRY(Value v, params.get(p->number));
    QV_TRY(Value o, v.into_owned());
    return with_affinity(std::move(o), affinity);
  }
  physical::LowerContext context;
  context.params = &params;
  context.catalog = catalog;
  context.constant_only = true;
  QV_TRY(ExprTree tree, physical::lower_expr(expr, context));
  if (std::optional<Value> folded = fold(tree)) return with_affinity(std::move(*folded), affinity);
  QV_TRY(Value v, evaluate_compiled(tree));
  return with_affinity(std::move(v), affinity);
}

Result<Value> literal_value(const sql::BoundExpr& expr, physical::params::Params& params) {
  return evaluate(expr, nullptr, params, std::nullopt);
}

Result<Value> literal_value_in(const sql::BoundExpr& expr, physical::params::Params& params, TreeCatalog& catalog) {
  return evaluate(expr, &catalog, params, std::nullopt);
}

}  // namespace qv::exec::constant
