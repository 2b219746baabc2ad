/*
 * Builds the key SELECT from a bound UPDATE or DELETE, then sets the ORDER BY and index hint on it
 * afterwards.
 */
#include "engine/key_queries.h"

#include "exec/write/keys.h"

namespace qv::engine::key_queries {

namespace keys = exec::dml::keys;

Result<sql::BoundSelect> of_update(const sql::BoundUpdate& update, const exec::TreeLayout& layout,
                                   std::vector<sql::BoundExpr>& values) {
  // Cleared first, so values from an earlier call cannot become extra key-query columns.
  values.clear();
  if (!update.from.empty())
    for (const sql::BoundAssignment& a : update.assignments) values.push_back(a.value);
  QV_TRY(sql::BoundSelect query, keys::keys_query_joined(update.table, update.target, update.filter, update.limit,
                                                         update.offset, layout, update.from, values));
  // With a LIMIT, the order decides which rows are changed, so it belongs on the key query.
  query.order_by = update.order_by;
  keys::hint_target(query, update.index_hint, update.index_exprs);
  return query;
}

Result<sql::BoundSelect> of_delete(const sql::BoundDelete& del, const exec::TreeLayout& layout) {
  QV_TRY(sql::BoundSelect query, keys::keys_query(del.table, del.target, del.filter, del.limit, del.offset, layout));
  query.order_by = del.order_by;
  keys::hint_target(query, del.index_hint, del.index_exprs);
  return query;
}

}  // namespace qv::engine::key_queries
