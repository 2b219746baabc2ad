#include "sql/plan/hint.h"

#include <vector>

namespace qv::sql::plan {
namespace {

void collect_conjuncts(const BoundExpr& expr, std::vector<const BoundExpr*>& out) {
  if (const auto* both = expr.as<BoundExpr::And>()) {
    collect_conjuncts(*both->left, out);
    collect_conjuncts(*both->right, out);
    return;
  }
  out.push_back(&expr);
}

bool is_inner_join(JoinKind join) {
  return join == JoinKind::Comma || join == JoinKind::Inner || join == JoinKind::Cross;
}

bool is_comparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::Equal:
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

// Whether the conditions imply the partial index's WHERE: one of them is the
// same expression, or the WHERE is x IS NOT NULL and one of them compares x.
bool predicate_holds(const BoundExpr& predicate, const std::vector<const BoundExpr*>& conditions) {
  for (const BoundExpr* condition : conditions) {
    if (*condition == predicate) return true;
  }
  const auto* not_null = predicate.as<BoundExpr::IsNull>();
  if (not_null == nullptr || !not_null->negated) return false;
  const BoundExpr& x = *not_null->operand;
  for (const BoundExpr* condition : conditions) {
    const auto* compare = condition->as<BoundExpr::Compare>();
    if (compare == nullptr || !is_comparison(compare->op)) continue;
    if (*compare->left == x || *compare->right == x) return true;
  }
  return false;
}

// count(*) over one table with nothing else: any hint is fine.
bool is_bare_count_star(const BoundSelect& select) {
  if (select.sources.size() != 1 || select.filter || !select.group_by.empty() || select.having ||
      !select.compounds.empty() || !select.windows.empty() || select.distinct || select.columns.size() != 1 ||
      select.aggregates.size() != 1) {
    return false;
  }
  const BoundAggregate& aggregate = select.aggregates.front();
  return aggregate.star && !aggregate.filter && !aggregate.distinct;
}

}  // namespace

std::vector<const BoundExpr*> split_conjunction(const BoundExpr* expr) {
  std::vector<const BoundExpr*> out;
  if (expr != nullptr) collect_conjuncts(*expr, out);
  return out;
}

namespace hint {

std::optional<std::string> unanswerable_index_hint(const BoundSelect& select) {
  if (select.sources.empty() || is_bare_count_star(select)) return std::nullopt;

  std::optional<std::vector<const BoundExpr*>> pool;  // built on first need
  auto term_pool = [&]() -> const std::vector<const BoundExpr*>& {
    if (!pool) {
      pool = split_conjunction(select.filter.get());
      for (const BoundSource& source : select.sources) {
        if (!is_inner_join(source.join)) continue;
        for (const BoundExpr* term : split_conjunction(source.constraint.get())) pool->push_back(term);
      }
    }
    return *pool;
  };

  for (const BoundSource& source : select.sources) {
    const auto* only = std::get_if<BoundSource::IndexHint::Only>(&source.index_hint.value);
    if (only == nullptr || source.rows_kind() != BoundSource::RowsKind::Table || !source.table) continue;
    const TableInfo& table = *source.table;
    std::optional<std::uint64_t> position;
    for (std::uint64_t i = 0; i < table.indexes.size(); ++i) {
      if (table.indexes[i].folded == only->index) {
        position = i;
        break;
      }
    }
    if (!position) continue;
    if (table.module) return only->index;
    const IndexInfo& index = table.indexes[*position];
    // A vector index answers only its own nearest-neighbour search, which is
    // not planned yet.
    if (index.origin == IndexOrigin::Module) return only->index;
    if (!index.partial_sql) continue;

    const BoundExpr* predicate = nullptr;
    for (const BoundIndexExprs& entry : source.index_exprs) {
      if (entry.position == *position) {
        predicate = entry.predicate.get();
        break;
      }
    }
    if (predicate == nullptr) return only->index;
    const std::vector<const BoundExpr*> own = split_conjunction(source.constraint.get());
    const auto& conditions = is_inner_join(source.join) ? term_pool() : own;
    if (!predicate_holds(*predicate, conditions)) return only->index;
  }
  return std::nullopt;
}

}  // namespace hint
}  // namespace qv::sql::plan
