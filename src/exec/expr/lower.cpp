/*
 * Turns a bound SQL expression into an ExprTree by recursion. lower_expr finds which alternative
 * the node holds, lowers its operands through child, optional_child and list, and wraps them in
 * the matching tree node, while column_of and module_function_of turn references into positions in
 * the joined row. The LowerContext passed down supplies the source layouts, the run's parameters
 * and the catalog, and says whether columns may be read. A failure at any depth ends the whole
 * lowering.
 */
#include "exec/expr/lower.h"

#include "base/stack_room.h"
#include "exec/errors.h"
#include "exec/expr/subquery_fold.h"
#include "sql/refusal_phrases.h"

namespace qv::exec::physical {
namespace {

using expr::tree::Child;
using expr::tree::ExprTree;
using sql::BoundExpr;

Result<Child> child(const BoundExpr& e, LowerContext& c) {
  QV_TRY(ExprTree t, lower_expr(e, c));
  return Child(std::move(t));
}

// An absent expression becomes an empty Child, not an error, so a CASE without ELSE stays distinct
// in the tree from one with ELSE NULL.
Result<Child> optional_child(const sql::OptionalExpr& e, LowerContext& c) {
  if (!e) return Child();
  return child(*e, c);
}

// Keeps the items in their order; the first one that fails ends the list and drops the trees built
// so far.
Result<expr::tree::TreeList> list(const sql::BoundExprList& items, LowerContext& c) {
  expr::tree::TreeList out;
  out.reserve(items.size());
  for (const BoundExpr& e : items) {
    QV_TRY(ExprTree t, lower_expr(e, c));
    out.push_back(std::move(t));
  }
  return out;
}

DbError reads_a_column() {
  return DbError::with_text(code::kMisuse, "a seek key or range bound reads a column, which it may not");
}

// An empty column number asks for the rowid. A position is the source's offset plus the slot its
// layout gives: with offset 5 and column_map[2] equal to 1, column 2 is read at position 6.
Result<ExprTree> column_of(sql::SourceId source, std::optional<sql::ColumnNumber> column, LowerContext& c) {
  if (c.constant_only) return fail(reads_a_column());
  const auto it = c.sources.find(source);
  if (it == c.sources.end()) return fail(errors::unhandled("a column of a source outside this chain"));
  const TreeLayout& layout = *it->second.layout;
  if (!column) {
    if (it->second.without_rowid) return fail(errors::unhandled("the rowid of a WITHOUT ROWID table"));
    return ExprTree::column(it->second.offset + layout.rowid.value_or(0));
  }
  // The range test must come first, since the second half indexes column_map with the same number.
  // An entry inside the range can still be empty.
  if (*column >= layout.column_map.size() || !layout.column_map[*column])
    return fail(errors::unhandled("a column the table does not store"));
  return ExprTree::column(it->second.offset + *layout.column_map[*column]);
}

// The value the scan of a virtual table gives for a call of its module's function.
Result<ExprTree> module_function_of(const BoundExpr::VirtualFunction& call, LowerContext& c) {
  if (c.constant_only) return fail(reads_a_column());
  const auto it = c.sources.find(call.source);
  if (it == c.sources.end()) return fail(errors::unhandled("a column of a source outside this chain"));
  const TreeLayout& layout = *it->second.layout;
  // A call matches only when name and arguments are both equal, so one function called with two
  // argument lists needs two entries. With offset 10 and functions_at 4, the entry at k = 1 is
  // read at position 15.
  for (std::size_t k = 0; k < layout.functions.size(); ++k)
    if (layout.functions[k].name == call.name && layout.functions[k].arguments == call.arguments)
      return ExprTree::column(it->second.offset + layout.functions_at + k);
  return fail(errors::unhandled("a call to the module function " + call.name + " from here"));
}

}  // namespace

// Each alternative returns from its own branch and the variant holds just one, so the order of the
// tests does not affect the result. Children are lowered before their parent is built, which makes
// the recursion as deep as the expression.
Result<ExprTree> lower_expr(const BoundExpr& e, LowerContext& c) {
  // A tree nested deeper than this thread's stack holds fails here, as in the
  // parser and the binder, rather than overflowing the stack.
  if (stack::exhausted()) {
    DbError too_deep = DbError::with_text(code::kError, "expression tree depth exceeded");
    too_deep.context_mut().in_statement_text = true;  // the statement's own nesting is at fault
    return fail(std::move(too_deep));
  }
  using E = ExprTree;
  const auto& n = e.node;
  if (std::holds_alternative<BoundExpr::Null>(n)) return E::literal(OwnedDatum::null());
  if (auto* x = std::get_if<BoundExpr::Integer>(&n)) return E::literal(OwnedDatum::integer(x->value));
  if (auto* x = std::get_if<BoundExpr::Real>(&n)) return E::literal(OwnedDatum::real(x->value));
  if (auto* x = std::get_if<BoundExpr::Text>(&n)) return E::literal(OwnedDatum::text(std::string_view(x->bytes)));
  if (auto* x = std::get_if<BoundExpr::Blob>(&n)) {
    // The view carries its length, so zero bytes inside the blob are kept.
    const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(x->bytes.data()), x->bytes.size());
    return E::literal(OwnedDatum::blob(bytes));
  }
  // The node gets the shared slots and the number, not the value bound at this moment.
  if (auto* x = std::get_if<BoundExpr::Parameter>(&n)) return E(E::Parameter{c.params->slots(), x->number});
  if (auto* x = std::get_if<BoundExpr::Column>(&n)) return column_of(x->source, x->column, c);
  if (auto* x = std::get_if<BoundExpr::Rowid>(&n)) return column_of(x->source, std::nullopt, c);
  if (auto* x = std::get_if<BoundExpr::VirtualFunction>(&n)) return module_function_of(*x, c);
  // COLLATE leaves no node of its own: the comparison nodes below carry the collation already
  // settled for them.
  if (auto* x = std::get_if<BoundExpr::Collate>(&n)) return lower_expr(*x->operand, c);
  if (auto* x = std::get_if<BoundExpr::Generated>(&n)) {
    // A virtual generated column: its expression over the row, under the
    // column's affinity; NULL where the source has no row (the empty side of
    // an outer join), whatever the expression would make of NULL columns.
    QV_TRY(Child value, child(*x->operand, c));
    QV_TRY(Child present, child(*x->present, c));
    E::Case out;
    // The last field is set for a Real column only, whose integer results must also become reals:
    // a computed 3 reads as 3.0.
    out.arms.emplace_back(E(E::NotNull{std::move(present)}),
                          E(E::ApplyAffinity{std::move(value), x->affinity, x->affinity == Affinity::Real}));
    out.otherwise = Child(E::literal(OwnedDatum::null()));
    return E(std::move(out));
  }
  if (auto* x = std::get_if<BoundExpr::External>(&n)) {
    // The body is looked up by name and argument count, so f(1) and f(1, 2) can be different
    // functions. Having no catalog counts as not found.
    expr::tree::ScalarBody body =
        c.catalog ? c.catalog->user_scalar(x->name, static_cast<std::int32_t>(x->arguments.size())) : nullptr;
    if (!body) return fail(errors::unhandled("a call to the registered function " + x->name + " from here"));
    QV_TRY(expr::tree::TreeList args, list(x->arguments, c));
    return E(E::External{std::move(args), std::move(body)});
  }
  if (auto* x = std::get_if<BoundExpr::Raise>(&n)) {
    if (c.constant_only) return fail(reads_a_column());
    QV_TRY(Child computed, optional_child(x->computed, c));
    // 2 is rollback, 1 is fail and 0 is the rest, Ignore included. RaiseNode decodes the same
    // numbers, so the two must change together.
    const std::uint8_t unwind = x->action == sql::RaiseAction::Rollback ? 2 : x->action == sql::RaiseAction::Fail ? 1 : 0;
    // RAISE(IGNORE) fails with the text trigger firing turns into a skip; a
    // foreign-key enforcement's RAISE is a foreign-key failure.
    std::string message = x->action == sql::RaiseAction::Ignore ? "quorvandel: RAISE(IGNORE)" : x->message.value_or("");
    const std::int32_t raised = x->foreign_key ? code::kConstraintForeignkey : code::kConstraintTrigger;
    return E(E::Raise{std::move(message), std::move(computed), raised, unwind});
  }
  if (auto* x = std::get_if<BoundExpr::Unary>(&n)) {
    QV_TRY(Child operand, child(*x->operand, c));
    return E(E::Unary{std::move(operand), x->op});
  }
  if (auto* x = std::get_if<BoundExpr::Arithmetic>(&n)) {
    // Relies on the arithmetic operators lying together from Add to ShiftRight in the enumeration.
    // Others are refused before any operand is lowered.
    if (static_cast<std::uint8_t>(x->op) > static_cast<std::uint8_t>(sql::BinaryOp::ShiftRight) ||
        static_cast<std::uint8_t>(x->op) < static_cast<std::uint8_t>(sql::BinaryOp::Add))
      return fail(errors::unhandled(sql::operator_phrase(x->op)));
    QV_TRY(Child l, child(*x->left, c));
    QV_TRY(Child r, child(*x->right, c));
    // These three are mapped by their distance from Add, so ArithOp must list them first and in
    // the same order. The other operators go to the general node, which also takes the length
    // limit.
    if (x->op == sql::BinaryOp::Add || x->op == sql::BinaryOp::Subtract || x->op == sql::BinaryOp::Multiply)
      return E(E::Arith{std::move(l), std::move(r),
                        static_cast<expr::tree::ArithOp>(static_cast<int>(x->op) - static_cast<int>(sql::BinaryOp::Add))});
    return E(E::GeneralArith{std::move(l), std::move(r), c.params->context.length_limit, x->op});
  }
  if (auto* x = std::get_if<BoundExpr::Compare>(&n)) {
    if (x->op < sql::BinaryOp::Equal || x->op > sql::BinaryOp::GreaterEqual)
      return fail(errors::unhandled(sql::comparison_phrase(x->op)));
    // The distance from Equal becomes the CompareOp, so both enumerations must list the
    // comparisons in the same order.
    const auto op = static_cast<expr::tree::CompareOp>(static_cast<int>(x->op) - static_cast<int>(sql::BinaryOp::Equal));
    QV_TRY(Child l, child(*x->left, c));
    QV_TRY(Child r, child(*x->right, c));
    // The plain node compares values as they stand, so it fits only where there is no affinity to
    // apply and the collation is binary.
    if (!x->affinity && x->collation == Collation::Binary) return E(E::Compare{std::move(l), std::move(r), op});
    return E(E::AffinityCompare{x->collation, std::move(l), std::move(r), op, x->affinity});
  }
  if (auto* x = std::get_if<BoundExpr::And>(&n)) {
    QV_TRY(Child l, child(*x->left, c));
    QV_TRY(Child r, child(*x->right, c));
    return E(E::And{std::move(l), std::move(r)});
  }
  if (auto* x = std::get_if<BoundExpr::Or>(&n)) {
    QV_TRY(Child l, child(*x->left, c));
    QV_TRY(Child r, child(*x->right, c));
    return E(E::Or{std::move(l), std::move(r)});
  }
  if (auto* x = std::get_if<BoundExpr::Not>(&n)) {
    QV_TRY(Child o, child(*x->operand, c));
    return E(E::Not{std::move(o)});
  }
  if (auto* x = std::get_if<BoundExpr::IsNull>(&n)) {
    QV_TRY(Child o, child(*x->operand, c));
    if (x->negated) return E(E::NotNull{std::move(o)});
    return E(E::IsNull{std::move(o)});
  }
  if (auto* x = std::get_if<BoundExpr::Is>(&n)) {
    QV_TRY(Child l, child(*x->left, c));
    QV_TRY(Child r, child(*x->right, c));
    return E(E::Is{x->collation, std::move(l), std::move(r), x->negated, x->affinity});
  }
  if (auto* x = std::get_if<BoundExpr::Between>(&n)) {
    QV_TRY(Child o, child(*x->operand, c));
    QV_TRY(Child lo, child(*x->low, c));
    QV_TRY(Child hi, child(*x->high, c));
    // Each bound keeps its own collation and affinity, since BETWEEN is two comparisons whose
    // rules may differ.
    return E(E::Between{x->low_collation, x->high_collation, std::move(o), std::move(lo), std::move(hi), x->negated,
                        x->low_affinity, x->high_affinity});
  }
  if (auto* x = std::get_if<BoundExpr::InList>(&n)) {
    QV_TRY(Child o, child(*x->operand, c));
    QV_TRY(expr::tree::TreeList items, list(x->list, c));
    return E(E::In{std::move(items), x->collation, std::move(o), x->negated, x->affinity});
  }
  if (auto* x = std::get_if<BoundExpr::Case>(&n)) {
    E::Case out;
    for (const auto& [when, then] : x->branches) {
      QV_TRY(E w, lower_expr(when, c));
      QV_TRY(E t, lower_expr(then, c));
      out.arms.emplace_back(std::move(w), std::move(t));
    }
    // Only the form CASE x WHEN y compares anything. The rules are copied in their order, to stay
    // in step with the arms.
    if (x->operand)
      for (const sql::ComparisonRules& rules : x->comparisons) out.comparisons.push_back({rules.affinity, rules.collation});
    QV_TRY(out.operand, optional_child(x->operand, c));
    QV_TRY(out.otherwise, optional_child(x->otherwise, c));
    return E(std::move(out));
  }
  if (auto* x = std::get_if<BoundExpr::Cast>(&n)) {
    QV_TRY(Child o, child(*x->operand, c));
    return E(E::Cast{std::move(o), x->affinity});
  }
  if (auto* x = std::get_if<BoundExpr::Pattern>(&n)) {
    if (x->op != sql::PatternOp::Like && x->op != sql::PatternOp::Glob)
      return fail(errors::unhandled(sql::pattern_operator_phrase(x->op)));
    QV_TRY(Child o, child(*x->operand, c));
    QV_TRY(Child p, child(*x->pattern, c));
    QV_TRY(Child esc, optional_child(x->escape, c));
    // The catalog's setting wins where there is a catalog; the run's context is the fallback.
    const bool sensitive = c.catalog ? c.catalog->case_sensitive_like() : c.params->context.case_sensitive_like;
    return E(E::Pattern{std::move(esc), std::move(o), std::move(p), x->negated,
                        x->op == sql::PatternOp::Glob ? expr::tree::PatternKind::Glob : expr::tree::PatternKind::Like,
                        sensitive});
  }
  if (auto* x = std::get_if<BoundExpr::Time>(&n)) {
    QV_TRY(expr::tree::TreeList args, list(x->arguments, c));
    // The run's one instant is fixed into the chain: a read of the run's values.
    const double now = c.params->statement_now();
    c.params->next_context();
    return E(E::Time{std::move(args), now, x->func, c.pure_use});
  }
  if (auto* x = std::get_if<BoundExpr::Math>(&n)) {
    QV_TRY(expr::tree::TreeList args, list(x->arguments, c));
    return E(E::Math{std::move(args), x->func});
  }
  if (auto* x = std::get_if<BoundExpr::Json>(&n)) {
    QV_TRY(expr::tree::TreeList args, list(x->arguments, c));
    return E(E::Json{std::move(args), x->func});
  }
  if (auto* x = std::get_if<BoundExpr::Function>(&n)) {
    QV_TRY(expr::tree::TreeList args, list(x->arguments, c));
    // Each Function node makes its own next_context call. Arguments are lowered first, so in
    // f(g(x)) the call for g comes before the one for f.
    return E(E::Function{std::move(args), x->collation, x->func, c.params->next_context()});
  }
  if (auto* x = std::get_if<BoundExpr::Subquery>(&n)) return subquery::lower(*x, c);
  // A kind without a branch ends here and is named in the error, so a new alternative is refused
  // until it gets one.
  return fail(errors::unhandled(sql::expression_phrase(e)));
}

}  // namespace qv::exec::physical
