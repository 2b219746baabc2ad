#include "exec/write/walk_order.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace qv::exec::dml {
namespace {

// The columns of the target that a top-level AND term of the WHERE bounds by
// a constant: the columns an index walk can start from.
void bounded_columns(const sql::BoundExpr& e, sql::SourceId target, std::vector<sql::ColumnNumber>& out) {
  if (const auto* both = e.as<sql::BoundExpr::And>()) {
    bounded_columns(*both->left, target, out);
    bounded_columns(*both->right, target, out);
    return;
  }
  auto column_of = [&](const sql::BoundExpr& x) -> std::optional<sql::ColumnNumber> {
    const auto* c = x.as<sql::BoundExpr::Column>();
    return c && c->source == target ? std::optional(c->column) : std::nullopt;
  };
  std::optional<sql::ColumnNumber> bounded;
  if (const auto* compare = e.as<sql::BoundExpr::Compare>()) {
    const bool ordered = compare->op == sql::BinaryOp::Equal || compare->op == sql::BinaryOp::Less ||
                         compare->op == sql::BinaryOp::LessEqual || compare->op == sql::BinaryOp::Greater ||
                         compare->op == sql::BinaryOp::GreaterEqual;
    if (ordered && compare->right->is_constant()) bounded = column_of(*compare->left);
    if (ordered && !bounded && compare->left->is_constant()) bounded = column_of(*compare->right);
  } else if (const auto* between = e.as<sql::BoundExpr::Between>()) {
    if (!between->negated && between->low->is_constant() && between->high->is_constant())
      bounded = column_of(*between->operand);
  } else if (const auto* in = e.as<sql::BoundExpr::InList>()) {
    if (!in->negated && std::ranges::all_of(in->list, [](const sql::BoundExpr& v) { return v.is_constant(); }))
      bounded = column_of(*in->operand);
  }
  if (bounded) out.push_back(*bounded);
}

}  // namespace

bool walks_an_index(const sql::OptionalExpr& filter, sql::SourceId target, const TableInfo& table,
                    std::span<const sql::ColumnNumber> written) {
  if (!filter) return false;
  std::vector<sql::ColumnNumber> bounded;
  bounded_columns(*filter, target, bounded);
  // The walk starts from an index led by a bounded column; it keeps its
  // order only when no index the statement changes could be that walk.
  bool walkable = false;
  for (const IndexInfo& index : table.indexes) {
    if (index.partial_sql || index.columns.empty()) continue;
    const std::optional<sql::ColumnNumber> lead = index.columns[0].plain_column();
    if (!lead || std::ranges::find(bounded, *lead) == bounded.end()) continue;
    const bool changed = std::ranges::any_of(index.columns, [&](const sql::IndexColumnInfo& key) {
      return !key.plain_column() || std::ranges::find(written, *key.plain_column()) != written.end();
    });
    if (changed) return false;
    walkable = true;
  }
  return walkable;
}

}  // namespace qv::exec::dml
