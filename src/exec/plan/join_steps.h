#pragma once
// The join steps of a SELECT over several FROM terms, or over a FROM term
// that is not a stored table. Every source's columns get their place in the
// joined row; the conditions are placed at the first join where they can be
// tested without changing an outer join's rows; each further source is
// sought per outer row by a key or a key range of one of its trees, or else
// joined by a hash join on its equality keys over its rows read whole before
// the first row flows; a stored table with nothing to hash on (or with hash
// joins off) is read from its tree for each outer row, other sources by a
// nested loop over their rows. Sources read whole are not read when the
// plan's condition over no row is false.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "exec/expr/correlation.h"
#include "exec/sort/collect.h"
#include "exec/expr/lower.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::physical::stages {
struct CorrelationCache;
}

namespace qv::exec::join::steps {

// Whether a plan runs through the join steps.
bool wanted(const sql::PhysicalPlan& plan);

class JoinSteps {
 public:
  // Places every source's columns in the context and reads the rows of the
  // sources that are not stored tables.
  // With a cache, the correlated subqueries it holds are taken instead of prepared, and those prepared are kept there.
  static Result<std::unique_ptr<JoinSteps>> prepare(const sql::PhysicalPlan& plan, physical::params::Params& params,
                                                    TreeCatalog& catalog, physical::LowerContext& context,
                                                    physical::stages::CorrelationCache* cache = nullptr);
  ~JoinSteps();

  // The value kinds of the joined row, for compiling expressions over it.
  // Past the joined row come the answers of its correlated subqueries.
  const std::vector<std::uint8_t>& kinds() const { return kinds_; }
  // Whether the first source's rows are read here rather than from a tree.
  bool reads_first() const;

  // Wraps the head in the joins of the sources after the first and in every
  // condition of WHERE and ON; the result is the sink the first source's rows go to.
  Result<ops::collect::SinkPtr> wrap(ops::collect::SinkPtr head, physical::LowerContext& context);
  // Whether the chain wrap built reads nothing whole while building, so
  // that it may run again (after its reset) with other values.
  bool reusable() const { return reusable_; }
  // Pushes the first source's rows (when reads_first) and finishes the chain.
  Result<void> run_first(ops::collect::Sink& head) const;

  struct Source;
  struct Term;

 private:
  JoinSteps() = default;
  const sql::PhysicalPlan* plan_ = nullptr;
  TreeCatalog* catalog_ = nullptr;
  physical::params::Params* params_ = nullptr;
  std::vector<Source> sources_;
  std::vector<std::uint8_t> kinds_;
  std::vector<correlate::Correlation> correlations_;
  correlate::Resolver resolver_;
  bool reusable_ = true;
};

}  // namespace qv::exec::join::steps
