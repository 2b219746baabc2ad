/*
 * Both forms of EXPLAIN start from the same plan lines; when those cannot be made, the error
 * returns before the kind or rows of the compiled statement change.
 */
#include "engine/explain/compile.h"

#include "engine/explain/listings.h"
#include "engine/explain/plan_lines.h"

namespace qv::engine::explain {

Result<void> compile_listing(DatabaseState& db, CompiledStatement& compiled, bool query_plan) {
  QV_TRY(std::vector<sql::ExplainLine> lines, plan_lines(db, compiled.bound));
  if (query_plan) {
    compiled.kind = CompiledStatement::Kind::QueryPlan;
    compiled.plan_rows = query_plan_rows(lines);
  } else {
    compiled.kind = CompiledStatement::Kind::Program;
    compiled.plan_rows = program_rows(program(lines));
  }
  return {};
}

}  // namespace qv::engine::explain
