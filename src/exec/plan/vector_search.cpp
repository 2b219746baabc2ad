/*
 * Asks a vector index for candidate row ids and, when the plan has filters, widens the request
 * until enough candidates pass. The filters are compiled into a chain of sinks that ends in a
 * collector, whose row count decides whether to ask again. Each round resets that chain, reads the
 * candidates' rows and pushes them through it.
 */
#include "exec/plan/vector_search.h"

#include <algorithm>

#include "exec/expr/tree.h"
#include "exec/sort/row.h"
#include "exec/plan/stages.h"

namespace qv::exec::chain {

Result<std::vector<std::int64_t>> ask_vector_index(TreeCatalog& catalog, std::string_view index,
                                                   std::uint64_t table_tree, const Value& query, std::uint64_t k) {
  QV_TRY(std::optional<std::vector<std::int64_t>> found, catalog.vector_candidates(index, table_tree, query, k));
  // An absent optional means there is no such index; an empty list is a valid answer and is passed
  // on.
  if (!found) return fail(physical::stages::refusal("no vector index named " + std::string(index)));
  return std::move(*found);
}

Result<RowSet> rows_by_rowid(tree::PagedTree& tree, pool::Pool& pool, std::uint64_t width,
                             std::span<const std::int64_t> rowids) {
  RowSet found;
  for (std::int64_t key : rowids) {
    const Datum probe = Datum::integer(key);
    QV_TRY(std::optional<OwnedRow> row, tree.point(pool, std::span<const Datum>(&probe, 1)));
    if (!row) continue;
    // Every row gets the same width, so the filters can address its columns by position.
    row->resize(width);
    found.push_back(std::move(*row));
  }
  return found;
}

Result<VectorCandidates> vector_search_candidates(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                                  physical::LowerContext& context,
                                                  std::span<const std::uint8_t> kinds,
                                                  std::uint64_t table_tree, std::uint64_t width,
                                                  std::string_view index, const Value& query,
                                                  std::uint64_t k) {
  // The filters, each wrapping the last, over a sink that counts what passes.
  auto passed = std::make_unique<ops::collect::Collect>(std::nullopt);
  // The reference is taken before the collector moves into the chain, and stays valid because the
  // chain owns it until the function returns.
  ops::collect::Collect& counted = *passed;
  ops::collect::SinkPtr chain = std::move(passed);
  bool filtered = false;
  std::vector<const sql::BoundExpr*> conditions;
  if (plan.constant_filter) conditions.push_back(&*plan.constant_filter);
  for (const sql::OptionalExpr& f : plan.source_filters)
    if (f) conditions.push_back(&*f);
  for (const sql::BoundExpr* condition : conditions) {
    QV_TRY(expr::tree::ExprTree lowered, physical::lower_expr(*condition, context));
    QV_TRY(expr::tree::EvalPtr predicate, expr::tree::compile(lowered, kinds));
    // Each filter is put in front of the earlier ones, so a row is collected only when it passes
    // them all.
    chain = std::make_unique<ops::row::Filter>(std::move(predicate), std::move(chain));
    filtered = true;
  }
  QV_TRY(std::vector<std::int64_t> candidates, ask_vector_index(catalog, index, table_tree, query, k));
  if (!filtered) return VectorCandidates{std::move(candidates), std::nullopt};
  tree::PagedTree* tree = catalog.tree(table_tree);
  pool::Pool* pool = catalog.pool_for(table_tree);
  // Without a tree and its pool no rows can be read to test, so the first answer goes back
  // unwidened.
  if (!tree || !pool) return VectorCandidates{std::move(candidates), std::nullopt};
  const std::uint64_t want = std::max<std::uint64_t>(k, 1);
  RowSet rows;
  for (std::uint64_t asked = k;;) {
    // A wider request can bring back earlier candidates, so each round counts from zero.
    QV_TRY_VOID(chain->reset());
    QV_TRY(rows, rows_by_rowid(*tree, *pool, width, candidates));
    QV_TRY(bool stopped, ops::collect::emit_rows(rows, *chain));
    (void)stopped;
    // An empty request would be asked again and again: it ends the widening.
    if (asked == 0 || asked > 16777215 || candidates.size() < asked || counted.rows().size() >= want) break;
    // With k = 10 the requests are 10, 40, 160 and so on. The check above keeps asked at 16777215
    // or less here, so the product cannot overflow, and the capped value 16777216 ends the loop
    // after one more round.
    asked = std::min<std::uint64_t>(4 * asked, 16777216);
    QV_TRY(candidates, ask_vector_index(catalog, index, table_tree, query, asked));
  }
  return VectorCandidates{std::move(candidates), std::move(rows)};
}

}  // namespace qv::exec::chain
