#pragma once
// A pipeline: the operator chain of one SELECT built around the caller's sink,
// and the reader of its first stage, which evaluates the stage's keys and
// bounds with the parameters of the run it reads for. The chain is built once;
// the reader may run it again after the chain's reset.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "exec/sort/collect.h"
#include "exec/catalog.h"
#include "exec/params.h"
#include "exec/plan/stages.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::chain {

// Pushes the first stage's rows into the chain head, then finishes it.
using SourceRun = std::function<Result<void>(physical::params::Params&, ops::collect::Sink&)>;

struct Pipeline {
  SourceRun source;
  ops::collect::SinkPtr head;
  pool::Pool* pool = nullptr;  // of the first stage's tree; none without stages
  std::vector<std::string> names;
  // From the source to the sink: the first stage's line, then one per operator.
  std::optional<std::vector<std::string>> description;
  // Whether a reset chain may run again with other values.
  bool reusable = true;

  Result<void> run(physical::params::Params& params) { return source(params, *head); }
};

// The chain of the plan around `sink` and the reader of its first stage.
Result<Pipeline> build_prepared(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                const physical::stages::Prepared& prepared, physical::params::Params& params,
                                ops::collect::SinkPtr sink);
// The same with description lines.
Result<Pipeline> build_prepared_described(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                          const physical::stages::Prepared& prepared,
                                          physical::params::Params& params, ops::collect::SinkPtr sink);
// Stages prepared with the default hint, then build_prepared.
Result<Pipeline> build(const sql::PhysicalPlan& plan, TreeCatalog& catalog, physical::params::Params& params,
                       ops::collect::SinkPtr sink);

}  // namespace qv::exec::chain
