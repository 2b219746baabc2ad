#include "sql/plan/hint.h"

#include <algorithm>
#include <vector>

#include "sql/plan/null_implication.h"
#include "sql/plan/terms.h"
#include "sql/plan/vector_path.h"

namespace qv::sql::plan {
namespace {

bool is_inner_join(JoinKind join) {
  return join == JoinKind::Comma || join == JoinKind::Inner || join == JoinKind::Cross;
}

// Whether the conditions imply the partial index's WHERE: one of them is the
// same expression, or the WHERE is x IS NOT NULL and one of them compares x;
// a WHERE of several terms ANDed holds when each of its terms does, each
// implied by a condition of its own.
bool predicate_holds(const BoundExpr& predicate, const std::vector<const BoundExpr*>& conditions) {
  return implied_in_parts(predicate, [&](const BoundExpr& part) {
    return std::ranges::any_of(conditions, [&](const BoundExpr* condition) { return implies_predicate(*condition, part); });
  });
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
    // A vector index answers only its own nearest-neighbour search.
    if (index.origin == IndexOrigin::Module) {
      const std::size_t at = static_cast<std::size_t>(&source - select.sources.data());
      const auto path = plan::vector_search_path(source.id, at, table, select);
      const auto* search = path ? path->as<AccessPath::VectorIndex>() : nullptr;
      if (search == nullptr || search->index != index.name) return only->index;
      continue;
    }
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
