#pragma once
// A recursive common table expression run over a queue: the seed arms fill
// it once, then each row taken off it is handed to the reader and fed to the
// recursive arms, whose rows join the queue. The queue is first in, first out
// (breadth first), or ordered by the recursive select's ORDER BY. Only the
// rows not yet fed back are held, so a reader that stops (a LIMIT) stops the
// run. UNION arms drop rows seen before. A step that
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
#include "exec/sink.h"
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

// The first `cap` rows, from a first-in, first-out queue or one in the order of
// the description's ORDER BY.
Result<std::vector<Row>> run(const Description& description, std::optional<std::uint64_t> cap);
Result<std::vector<Row>> run_ordered(const Description& description, std::optional<std::uint64_t> cap);

// ORDER BY terms that name result columns as sort keys over the queue's rows.
Result<std::vector<SortKey>> order_columns(const std::vector<sql::BoundOrderTerm>& terms);

// The rows a planned recursive source gives a reader that holds them all:
// past its OFFSET, at most its LIMIT and the caller's row cap.
Result<RowSet> materialise(const sql::AccessPath::Recursive& path, const sql::PlannedSource& source, TreeCatalog& catalog,
                           physical::params::Params& params, std::optional<std::uint64_t> row_cap);

// Pushes a planned recursive source's rows into the sink as they are made,
// past its OFFSET and up to its LIMIT, until the sink asks to stop; the
// caller finishes the sink.
Result<void> stream(const sql::AccessPath::Recursive& path, const sql::PlannedSource& source, TreeCatalog& catalog,
                    physical::params::Params& params, ops::collect::Sink& sink);

// The rows of a planned source that reads a recursive CTE, either the CTE
// itself or, inside its recursive part, its queue (code 21 outside the loop
// that fills it); code 21 for any other source.
Result<RowSet> source_rows(const sql::PlannedSource& source, TreeCatalog& catalog,
                                          physical::params::Params& params);

}  // namespace qv::exec::recursive
