#pragma once
// A recursive common table expression computed whole: the seed arms once,
// then the recursive arms over the rows the previous step added (breadth
// first), or one row at a time taken from a queue in the order of the
// recursive select's ORDER BY. UNION arms drop rows seen before. A step
// that is a filter and result columns over the queue runs as one
// expression program over the queue's rows.

#include <cstdint>
#include <optional>
#include <vector>

#include "exec/dml/target.h"
#include "exec/ops/order.h"
#include "sql/bound/bound.h"

namespace qv::exec::recursive {

using dml::Row;

struct Arm {
  bool union_all = true;
  const sql::BoundSelect* select = nullptr;
};

struct Description {
  std::vector<Arm> seeds;
  std::vector<Arm> steps;
  std::size_t columns = 0;
  TreeCatalog* catalog = nullptr;
  physical::params::Params* params = nullptr;
  sql::SourceId queue = 0;  // the identity the recursive arms name the CTE's rows by
  std::vector<sql::BoundOrderTerm> order_by;
};

// The description of a bound recursive source.
Description describe(const sql::BoundSource& source, TreeCatalog& catalog, physical::params::Params& params);

Result<std::vector<Row>> run(const Description& description, std::optional<std::uint64_t> cap);
Result<std::vector<Row>> run_ordered(const Description& description, std::optional<std::uint64_t> cap);

// ORDER BY terms that name result columns as sort keys over the queue's rows.
Result<std::vector<SortKey>> order_columns(const std::vector<sql::BoundOrderTerm>& terms);

}  // namespace qv::exec::recursive
