/*
 * Decides how a full-text table is read and writes the plan number, cost and row estimate into the
 * planner's query. The first usable MATCH wins and ends the search, so a rowid equality is looked
 * for only when no MATCH was taken, and a full scan is what remains when there is neither.
 */
#include "ext/fts5/index_plan.h"

#include <limits>

namespace qv::vtab::fts5 {
namespace {

// Clamps before narrowing, so a count above the 32-bit maximum cannot turn into a negative column
// number.
std::int32_t saturated(std::size_t n) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(n < kMax ? n : kMax);
}

void estimate(IndexQuery& query, double cost, std::int64_t rows) {
  query.estimated_cost = cost;
  query.estimated_rows = rows;
}

}  // namespace

void answer_index_query(IndexQuery& query, std::size_t column_count, bool fts3_naming) {
  const std::int32_t table_column = saturated(column_count);
  const std::int32_t last_column = saturated(column_count + 1);
  const auto& constraints = query.constraints;

  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const IndexConstraint& c = constraints[i];
    // An equality on the table column is a MATCH of its value.
    const bool matches = c.op == ConstraintOp::Match || (c.op == ConstraintOp::Eq && c.column == table_column);
    if (!c.usable || !matches || c.column < 0 || c.column > table_column) continue;
    query.use_constraint(i, true);
    estimate(query, 10.0, 10);
    if (c.column == table_column) {
      query.index_number = kPlanMatch;
      if (!fts3_naming && query.order_by.size() == 1 && query.order_by[0].column == last_column &&
          !query.order_by[0].desc) {
        query.index_number |= kPlanRankOrder;
        query.order_by_consumed = true;
      }
    } else {
      // Column 0 gives (1 << 8) + 2 = 258; the + 1 keeps it apart from the table column's plan, 2.
      query.index_number = ((c.column + 1) << kPlanColumnShift) + kPlanMatch;
    }
    return;
  }
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const IndexConstraint& c = constraints[i];
    if (!c.usable || c.op != ConstraintOp::Eq) continue;
    if (c.column == -1 || (fts3_naming && c.column == last_column)) {
      query.use_constraint(i, true);
      query.index_number = kPlanRowid;
      estimate(query, 1.0, 1);
      return;
    }
  }
  query.index_number = kPlanScan;
  estimate(query, 1000000.0, 1000);
}

}  // namespace qv::vtab::fts5
