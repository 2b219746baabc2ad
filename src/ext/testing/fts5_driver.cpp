/*
 * Plans a MATCH query or a full scan through best_index, runs the plan on a cursor and collects
 * each row's rowid, rank and auxiliary results as owned values, stopping at the first error.
 */
#include "ext/testing/fts5_driver.h"

namespace qv::ext::testing {

Result<std::vector<MatchRow>> run_match(TestHost& host, vtab::VirtualTable& table, const std::optional<Value>& query,
                                        bool ranked, const std::vector<AuxCall>& calls) {
  const auto& columns = table.declaration().columns;
  // The last two declared columns are the one that takes MATCH and then rank: with a, b, t, rank
  // declared, t is 2 and rank is 3.
  const auto table_column = static_cast<std::int32_t>(columns.size() - 2);
  std::vector<vtab::IndexConstraint> constraints;
  if (query) constraints.push_back({table_column, vtab::ConstraintOp::Match, true});
  std::vector<vtab::IndexOrderTerm> order;
  if (ranked) order.push_back({table_column + 1, false});
  vtab::IndexQuery plan(std::move(constraints), std::move(order));
  QV_TRY_VOID(table.best_index(plan));
  vtab::FilterRequest request;
  request.index_number = plan.index_number;
  // Argument number 0 means the plan asked for no value, so filter gets none.
  if (query && !plan.usage.empty() && plan.usage[0].argument != 0) request.arguments.push_back(*query);
  QV_TRY(std::unique_ptr<vtab::VirtualCursor> cursor, table.open());
  StoreHost read = host.read_host();
  QV_TRY_VOID(cursor->filter(read, request));
  std::vector<MatchRow> out;
  while (!cursor->eof()) {
    MatchRow row;
    QV_TRY(row.rowid, cursor->rowid());
    QV_TRY(Value rank, cursor->column(read, static_cast<std::size_t>(table_column + 1)));
    QV_TRY(row.rank, std::move(rank).into_owned());
    for (const AuxCall& call : calls) {
      QV_TRY(Value v, cursor->auxiliary(read, call.name, call.arguments));
      QV_TRY(Value owned, std::move(v).into_owned());
      row.aux.push_back(std::move(owned));
    }
    out.push_back(std::move(row));
    QV_TRY_VOID(cursor->next());
  }
  return out;
}

}  // namespace qv::ext::testing
