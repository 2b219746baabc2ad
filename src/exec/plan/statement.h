#pragma once
// A built SELECT kept for running again with other parameter values. The
// chain's parameter nodes read the slots it was built with, so a run with
// another Params copies that one's values into them first. A statement whose
// building folded a parameter's value, the current time, a random state or a
// change counter into its chain cannot run again, nor can one built under
// another length limit or LIKE setting.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "exec/plan/pipeline.h"

namespace qv::exec::chain {

class Statement {
 public:
  // The plan and the catalog are borrowed for the statement's life.
  static Result<Statement> build(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                 const physical::stages::Prepared& prepared, physical::params::Params& params,
                                 ops::collect::SinkPtr sink);

  // Resets the chain and reads the first stage into it with these parameters.
  Result<void> run(physical::params::Params& params);

  bool reusable() const { return reusable_; }
  const std::vector<std::string>& description() const { return description_; }
  const std::vector<std::string>& names() const { return pipeline_.names; }

 private:
  physical::stages::Prepared prepared_;
  Pipeline pipeline_;
  std::vector<std::string> description_;
  physical::params::SharedSlots slots_;
  std::uint64_t length_limit_ = 0;
  bool case_sensitive_like_ = false;
  bool reusable_ = false;
};

inline Result<Statement> build_statement(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                         const physical::stages::Prepared& prepared,
                                         physical::params::Params& params, ops::collect::SinkPtr sink) {
  return Statement::build(plan, catalog, prepared, params, std::move(sink));
}

}  // namespace qv::exec::chain
