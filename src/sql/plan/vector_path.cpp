/*
 * Recognises a select that only asks for the k nearest rows of one table and turns it into a
 * vector index search. Each check rules out a shape the search cannot answer, and the first that
 * fails returns none, which leaves the source to the other paths.
 */
#include "sql/plan/vector_path.h"

#include "sql/bound/bound_utilities.h"

namespace qv::sql::plan {
namespace {

// Whether the query vector depends on no row: no column, rowid or module
// function anywhere, and no correlated subquery.
bool reads_no_row(const BoundExpr& expr) {
  switch (expr.kind()) {
    case BoundExpr::Kind::Column:
    case BoundExpr::Kind::Rowid:
    case BoundExpr::Kind::VirtualFunction:
    case BoundExpr::Kind::Generated:
      return false;
    case BoundExpr::Kind::Subquery: {
      const auto& subquery = *expr.as<BoundExpr::Subquery>();
      // An uncorrelated subquery gives the same value for every row, so only its children remain
      // to be checked.
      if (subquery.block && !subquery.block->correlations.empty()) return false;
      break;
    }
    default:
      break;
  }
  for (const BoundExpr* child : expr.children()) {
    if (!reads_no_row(*child)) return false;
  }
  return true;
}

}  // namespace

std::optional<AccessPath> vector_search_path(SourceId source, std::size_t position, const TableInfo& table,
                                             const BoundSelect& select) {
  // Grouping, DISTINCT and compounds work on more than the k nearest rows, and an OFFSET would
  // need neighbours beyond the k-th.
  if (position != 0 || select.sources.size() != 1 || select.distinct || !select.group_by.empty() ||
      !select.aggregates.empty() || select.offset || !select.compounds.empty()) {
    return std::nullopt;
  }
  if (select.order_by.size() != 1 || select.order_by.front().order != SortOrder::Ascending) return std::nullopt;
  const auto* limit = select.limit ? select.limit->as<BoundExpr::Integer>() : nullptr;
  // The count is stored in the plan, so it must be a literal. Requiring it to be positive also
  // keeps the unsigned cast below from turning -1 into a huge count.
  if (limit == nullptr || limit->value <= 0) return std::nullopt;
  const auto* call = select.order_by.front().expr.as<BoundExpr::Function>();
  if (call == nullptr || call->arguments.size() != 2) return std::nullopt;
  IndexMetric metric;
  if (call->func == ScalarFunction::VectorDistanceCos) {
    metric = IndexMetric::Cosine;
  } else if (call->func == ScalarFunction::VectorDistanceL2) {
    metric = IndexMetric::L2;
  } else {
    return std::nullopt;
  }
  // The column must be the first argument; a call with the query vector first is not matched.
  const auto* column = call->arguments[0].as<BoundExpr::Column>();
  if (column == nullptr || column->source != source || !reads_no_row(call->arguments[1])) return std::nullopt;
  const IndexInfo* index = vector_index_led_by(table.indexes, metric, column->column);
  if (index == nullptr) return std::nullopt;
  return AccessPath(AccessPath::VectorIndex{index->name, box(call->arguments[1]),
                                            static_cast<std::uint64_t>(limit->value), table.root});
}

}  // namespace qv::sql::plan
