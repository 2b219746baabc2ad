/*
 * Matches WHERE terms to a column or rowid, so that an access path can seek on them. column_term
 * and rowid_term look at both sides of a comparison and hand back the other operand with the
 * operator turned to suit. That operand is usable only after one of Placement's two value checks,
 * which walk the sources it reads against the join order. range_slot and collation_matches then
 * relate the comparison to how an index key is stored. Nothing here keeps state or marks a term
 * consumed.
 */
#include "sql/plan/terms.h"

#include <algorithm>

#include "sql/bound/expr_sources.h"
#include "sql/bound/schema_info.h"
#include "value/collation.h"

namespace qv::sql::plan {
namespace {

bool contains(const std::vector<SourceId>& ids, SourceId id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Whether `bad` holds for a source the expression reads (as sources_read lists them).
template <class Bad>
bool reads_any(const BoundExpr& expr, const Bad& bad) {
  if (const auto* column = expr.as<BoundExpr::Column>()) return bad(column->source);
  if (const auto* rowid = expr.as<BoundExpr::Rowid>()) return bad(rowid->source);
  if (const auto* generated = expr.as<BoundExpr::Generated>()) {
    // A generated reference or a subquery is not a leaf: when its own sources pass, the walk below
    // still goes on to its children.
    if (bad(generated->source)) return true;
  } else if (const auto* subquery = expr.as<BoundExpr::Subquery>(); subquery != nullptr && subquery->block) {
    for (SourceId id : subquery->block->correlations) {
      if (bad(id)) return true;
    }
  }
  bool found = false;
  // The child walk cannot be stopped early, so `found ||` skips the recursion once a source has
  // matched.
  expr.for_each_child([&](const BoundExpr& child) { found = found || reads_any(child, bad); });
  return found;
}

void add_correlations(const BoundExpr& expr, std::vector<SourceId>& out) {
  if (const auto* subquery = expr.as<BoundExpr::Subquery>()) {
    if (subquery->block) {
      for (SourceId id : subquery->block->correlations) {
        if (!contains(out, id)) out.push_back(id);
      }
    }
  }
  for (const BoundExpr* child : expr.children()) add_correlations(*child, out);
}

// Whether the column's affinity suits the comparison's.
bool affinity_fits(const std::optional<Affinity>& comparison, Affinity column) {
  if (!comparison) return true;
  switch (*comparison) {
    case Affinity::Text:
      return column == Affinity::Text;
    case Affinity::Numeric:
    case Affinity::Integer:
    case Affinity::Real:
    case Affinity::FlexNum:
      // Index order must agree with comparison order: a TEXT key puts '10' before '9', while a
      // numeric comparison puts 9 before 10, so a seek would miss rows.
      return column != Affinity::Blob && column != Affinity::Text;
    case Affinity::Blob:
      return true;
  }
  return true;
}

bool is_column_of(const BoundExpr& expr, SourceId source, ColumnNumber column) {
  const auto* ref = expr.as<BoundExpr::Column>();
  return ref != nullptr && ref->source == source && ref->column == column;
}

bool is_rowid_of(const BoundExpr& expr, SourceId source) {
  const auto* ref = expr.as<BoundExpr::Rowid>();
  return ref != nullptr && ref->source == source;
}

template <class IsTarget>
std::optional<TermComparison> comparison_of(const BoundExpr& term, IsTarget is_target) {
  const auto* compare = term.as<BoundExpr::Compare>();
  if (compare == nullptr || !is_comparison(compare->op)) return std::nullopt;
  if (is_null_literal(*compare->left) || is_null_literal(*compare->right)) return std::nullopt;
  // The left side is tried first. For `a = a` the value is then the column itself, which both
  // Placement checks refuse, because a source does not stand before itself.
  if (is_target(*compare->left)) return TermComparison{compare->op, compare->right.get(), compare};
  // With the target on the right the operator turns round: `5 < a` is reported as `a > 5`.
  if (is_target(*compare->right)) return TermComparison{mirror(compare->op), compare->left.get(), compare};
  return std::nullopt;
}

}  // namespace

bool Placement::in_select(SourceId source) const { return order != nullptr && contains(*order, source); }

bool Placement::before(SourceId source) const {
  if (order == nullptr) return false;
  // The position may lie past the end of the list, so it is clamped before it is used as an
  // iterator offset. The range stops short of the source's own position.
  const std::size_t end = std::min(position, order->size());
  return std::find(order->begin(), order->begin() + static_cast<std::ptrdiff_t>(end), source) !=
         order->begin() + static_cast<std::ptrdiff_t>(end);
}

bool Placement::equality_value_fits(const BoundExpr& value) const {
  // With order {3, 1, 2} and position 1, a value that reads source 3 passes and one that reads 1
  // or 2 fails. Source 9, absent from the list, passes as an outer source whose row is already
  // fixed.
  return !reads_any(value, [&](SourceId source) { return in_select(source) && !before(source); });
}

bool Placement::constant_value_fits(const BoundExpr& value) const {
  return !reads_any(value, [&](SourceId source) { return in_select(source); });
}

std::vector<SourceId> sources_read(const BoundExpr& expr) {
  std::vector<SourceId> out = bind::sources_used(expr);
  add_correlations(expr, out);
  return out;
}

bool is_comparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::Equal:
    // Not-equal counts as a comparison too, so callers that want a seek must still look at the
    // operator they get back.
    case BinaryOp::NotEqual:
    case BinaryOp::Less:
    case BinaryOp::LessEqual:
    case BinaryOp::Greater:
    case BinaryOp::GreaterEqual:
      return true;
    default:
      return false;
  }
}

BinaryOp mirror(BinaryOp op) {
  switch (op) {
    case BinaryOp::Less: return BinaryOp::Greater;
    case BinaryOp::Greater: return BinaryOp::Less;
    case BinaryOp::LessEqual: return BinaryOp::GreaterEqual;
    case BinaryOp::GreaterEqual: return BinaryOp::LessEqual;
    default: return op;
  }
}

bool is_null_literal(const BoundExpr& expr) { return expr.kind() == BoundExpr::Kind::Null; }

std::optional<TermComparison> column_term(SourceId source, ColumnNumber column, const BoundExpr& term) {
  auto found = comparison_of(term, [&](const BoundExpr& e) { return is_column_of(e, source, column); });
  if (!found) return std::nullopt;
  // The result holds only the value side, so the column is found as the operand whose address is
  // not the value's. That side matched is_column_of, which is why the cast below cannot give null.
  const BoundExpr& side = found->value == found->compare->right.get() ? *found->compare->left : *found->compare->right;
  if (!affinity_fits(found->compare->affinity, side.as<BoundExpr::Column>()->affinity)) return std::nullopt;
  return found;
}

std::optional<TermComparison> rowid_term(SourceId source, const BoundExpr& term) {
  return comparison_of(term, [&](const BoundExpr& e) { return is_rowid_of(e, source); });
}

std::optional<Collation> builtin_key_collation(std::string_view key) {
  if (key.empty()) return Collation(Collation::Binary);
  return Collation::from_name(key);
}

bool collation_matches(Collation collation, std::string_view key) {
  // A built-in name settles the answer at once; the registered name is looked up only for keys
  // that are not built in.
  if (const auto builtin = builtin_key_collation(key)) return *builtin == collation;
  if (collation.tag() != Collation::Custom) return false;
  const auto name = collation::custom_name(collation.id());
  return name && equals_ignoring_case(*name, key);
}

// Expects one of the four range operators; any other would come out as an exclusive bound.
RangeSlot range_slot(BinaryOp op, bool descending) {
  const bool upper_on_ascending = op == BinaryOp::Less || op == BinaryOp::LessEqual;
  const bool inclusive = op == BinaryOp::LessEqual || op == BinaryOp::GreaterEqual;
  // A descending key swaps the ends: for `a < 10` the values under 10 are stored after 10, so the
  // term gives the lower bound, of kind Above.
  const bool upper = upper_on_ascending != descending;
  const SeekBound::Kind kind = upper ? (inclusive ? SeekBound::Kind::AtMost : SeekBound::Kind::Below)
                                     : (inclusive ? SeekBound::Kind::AtLeast : SeekBound::Kind::Above);
  return {upper, kind};
}

BoundExprList or_arms(const BoundExpr& expr) {
  BoundExprList arms;
  std::vector<const BoundExpr*> stack{&expr};
  while (!stack.empty()) {
    const BoundExpr* next = stack.back();
    stack.pop_back();
    if (const auto* either = next->as<BoundExpr::Or>()) {
      // The right arm goes on the stack first so that the left one is taken first: `(a OR b) OR c`
      // gives a, b, c. The explicit stack keeps a long OR chain from recursing deeply.
      stack.push_back(either->right.get());
      stack.push_back(either->left.get());
    } else {
      arms.push_back(*next);
    }
  }
  return arms;
}

}  // namespace qv::sql::plan
