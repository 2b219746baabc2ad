#pragma once
// A small keyed SELECT kept built: its operator chain, the seek keys of every
// joined table and the joined row's layout are made once, and each run reads
// only the first source again, with that run's values, pushing its rows
// through the chain into a list the statement holds. A SELECT that cannot be
// kept this way is "not compilable" and the caller runs the full pipeline:
// one with compound arms, window calls or a VALUES list, one whose
// uncorrelated subqueries would be folded into the chain as constants, and
// one whose later sources would be read whole when the chain is built (a hash
// or nested-loop join over held rows, a FROM subquery among joins).
//
// The statement is valid for the plan, the catalog and the parameter slots it
// was built with, and for the scalar settings it was built under. It is run
// from one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "exec/batch.h"
#include "exec/plan/pipeline.h"
#include "exec/catalog.h"
#include "exec/packed_rows.h"
#include "exec/params.h"
#include "exec/sort/collect.h"
#include "exec/plan/stages.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::compiled {

class Compiled {
 public:
  // Whether these parameters' LIKE setting and length limit, and the
  // catalog's LIKE setting, which the chain's evaluators were built under,
  // are still those.
  bool built_under(const physical::params::Params& params) const;

  // Resets the chain (rows of the last run included) and reads the first
  // source into it with these parameters' values; the rows are then in the
  // statement's list. The plan and the catalog must be those it was built from.
  // With a store given, the rows are packed into it instead.
  Result<void> run(const sql::PhysicalPlan& plan, TreeCatalog& catalog, physical::params::Params& params,
                   PackedRows* packed = nullptr);
  // The rows of the last run; the list is left empty.
  RowSet take_rows();

  // Whether the first source yielding a row answers EXISTS: one source, no
  // join, no condition left to test after it, no grouping, LIMIT or OFFSET.
  bool answers_existence(const sql::PhysicalPlan& plan) const;
  // Whether the first source yields a row; the chain is not used.
  Result<bool> any_row(const sql::PhysicalPlan& plan, TreeCatalog& catalog, physical::params::Params& params);

  // Building read no parameter value into the chain, so it may run again with other values.
  bool reusable() const { return reusable_; }
  const std::vector<std::string>& names() const { return pipeline_.names; }

 private:
  friend Result<std::unique_ptr<Compiled>> try_compile_limited(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                                               const physical::stages::Prepared& prepared,
                                                               physical::params::Params& params,
                                                               std::optional<std::uint64_t> limit);
  // Brings the run's values into the slots the chain reads.
  Result<void> take_values(physical::params::Params& params);

  physical::stages::Prepared stages_;
  chain::Pipeline pipeline_;
  physical::params::SharedSlots slots_;
  std::shared_ptr<ops::collect::RowTarget> rows_;
  std::uint64_t length_limit_ = 0;
  bool case_sensitive_like_ = false;
  TreeCatalog* catalog_ = nullptr;
  bool catalog_like_ = false;
  bool reusable_ = false;
  bool joined_ = false;  // later sources or correlated subqueries
  bool ran_ = false;
};

// The statement, or none when the plan is not compilable. The row limit
// stops a run once that many rows are collected.
Result<std::unique_ptr<Compiled>> try_compile_limited(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                                      const physical::stages::Prepared& prepared,
                                                      physical::params::Params& params,
                                                      std::optional<std::uint64_t> limit);
Result<std::unique_ptr<Compiled>> try_compile(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                              const physical::stages::Prepared& prepared,
                                              physical::params::Params& params);

// A prepared statement's compiled form as its caller keeps it: tried once,
// kept while reusable and built under the run's settings, dropped when it
// may not run again. A run entered while the slot is in use, and every run
// of a plan that is not compilable, takes the full pipeline.
class Slot {
 public:
  // The rows of one run; the row limit is the compiled statement's. A failed
  // run leaves the rows it collected as the thread's partial rows.
  Result<RowSet> run(const sql::PhysicalPlan& plan, TreeCatalog& catalog, const physical::stages::Prepared& prepared,
                     physical::params::Params& params, std::optional<std::uint64_t> limit = std::nullopt);
  // Whether one run yields a row: by the first source alone when that answers it.
  Result<bool> any(const sql::PhysicalPlan& plan, TreeCatalog& catalog, const physical::stages::Prepared& prepared,
                   physical::params::Params& params);
  // The rows of one run packed into `out`, with no row limit; a failed run
  // leaves the rows it collected there.
  Result<void> run_packed(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                          const physical::stages::Prepared& prepared, physical::params::Params& params,
                          PackedRows& out);
  bool compiled() const { return statement_ != nullptr; }
  bool refused() const { return state_ == State::NotCompilable; }

 private:
  Result<Compiled*> acquire(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                            const physical::stages::Prepared& prepared, physical::params::Params& params,
                            std::optional<std::uint64_t> limit);
  void settle(bool ok);
  // One run into `rows`, or packed into the store when one is given.
  Result<void> run_into(const sql::PhysicalPlan& plan, TreeCatalog& catalog, const physical::stages::Prepared& prepared,
                        physical::params::Params& params, std::optional<std::uint64_t> limit, PackedRows* packed,
                        RowSet& rows);

  enum class State : std::uint8_t { Untried, Compiled, NotCompilable };
  State state_ = State::Untried;
  std::unique_ptr<Compiled> statement_;
  bool fresh_ = false;  // built for the run under way
  bool in_use_ = false;
};

}  // namespace qv::exec::compiled
