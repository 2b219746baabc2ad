/*
 * Decides from the compiled statement's kind, plan and tables alone whether one compiled form can
 * be shared, and answers false for anything it does not recognise as plain.
 */
#include "engine/lifted_shape.h"

#include "sql/bound/bound_statement.h"
#include "sql/bound/bound_update.h"
#include "sql/bound/schema_info.h"
#include "sql/plan/physical_plan.h"

namespace qv::engine {
namespace {

// A table of the file's own, read through its rows and its whole indexes.
bool plain_table(const sql::TableHandle& table) {
  // The null test has to come first, since the others read through the handle.
  if (!table || table->kind != sql::TableKind::Table || table->module || table->view || table->root == 0) return false;
  for (const sql::IndexInfo& index : table->indexes)
    if (index.partial_sql || index.metric) return false;
  return true;
}

}  // namespace

bool lifted_form_is_shared(const CompiledStatement& compiled) {
  using Kind = CompiledStatement::Kind;
  switch (compiled.kind) {
    case Kind::Select: {
      if (!compiled.plan) return false;
      const sql::PhysicalPlan& plan = *compiled.plan;
      // An empty source list is refused too, so a true answer rests on at least one tested table.
      if (plan.sources.empty() || !plan.compounds.empty() || plan.has_subquery) return false;
      for (const sql::PlannedSource& source : plan.sources)
        if (!plain_table(source.table)) return false;
      return true;
    }
    case Kind::Update: {
      const sql::BoundUpdate* update = compiled.bound.update();
      // Any FROM list refuses the UPDATE, since only its target is tested here.
      return update && update->from.empty() && plain_table(update->table);
    }
    case Kind::Delete: {
      const sql::BoundDelete* del = compiled.bound.del();
      return del && plain_table(del->table);
    }
    default: return false;
  }
}

}  // namespace qv::engine
