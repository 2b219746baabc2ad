#pragma once
// A recursive common table expression computed whole: the seed arms once,
// then the recursive arms over the rows the previous step added (breadth
// first), or one row at a time taken from a queue in the order of the
// recursive select's ORDER BY. UNION arms drop rows seen before. A step that
// is a filter and result columns over the queue runs as one expression
// program over the queue's rows; any other step runs its planned select once
// per queue row, the queue row answering the CTE's own reference, so the
// rows come out in the order a queue taken row by row gives them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec/batch.h"
#include "exec/write_target.h"
#include "exec/sort/order.h"
#include "sql/bound/bound.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::recursive {

using dml::Row;

struct Arm {
  bool union_all = true;
  const sql::PhysicalPlan* plan = nullptr;  // its select is the arm's
};

struct Description {
  std::vector<Arm> seeds;
  std::vector<Arm> steps;
  std::size_t columns = 0;
  TreeCatalog* catalog = nullptr;
  physical::params::Params* params = nullptr;
  std::uint64_t queue = 0;  // the identity the recursive arms name the CTE's rows by
  std::string name;         // the CTE's, for refusals
  std::vector<sql::BoundOrderTerm> order_by;
  // Plans made for a description taken from a bound source.
  std::vector<std::shared_ptr<const sql::PhysicalPlan>> owned;
};

// The description of a bound recursive source, its arms planned here.
Description describe(const sql::BoundSource& source, TreeCatalog& catalog, physical::params::Params& params);
// The description of a planned recursive source.
Description describe_planned(const sql::AccessPath::Recursive& path, const sql::PlannedSource& source,
                             TreeCatalog& catalog, physical::params::Params& params);

Result<std::vector<Row>> run(const Description& description, std::optional<std::uint64_t> cap);
Result<std::vector<Row>> run_ordered(const Description& description, std::optional<std::uint64_t> cap);

// ORDER BY terms that name result columns as sort keys over the queue's rows.
Result<std::vector<SortKey>> order_columns(const std::vector<sql::BoundOrderTerm>& terms);

// The rows a planned recursive source gives its reader: the CTE computed
// with a cap from its LIMIT and OFFSET (and the caller's row cap), then its
// OFFSET rows dropped and at most LIMIT rows kept.
Result<RowSet> materialise(const sql::AccessPath::Recursive& path, const sql::PlannedSource& source, TreeCatalog& catalog,
                           physical::params::Params& params, std::optional<std::uint64_t> row_cap);

// The rows of a planned source that reads a recursive CTE, either the CTE
// itself or, inside its recursive part, its queue (code 21 outside the loop
// that fills it); code 21 for any other source.
Result<RowSet> source_rows(const sql::PlannedSource& source, TreeCatalog& catalog,
                                          physical::params::Params& params);

}  // namespace qv::exec::recursive
