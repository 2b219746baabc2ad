#pragma once
// The binder: turns one parsed statement into a bound statement against a
// read-only view of the schema. One binder binds one statement (and the views,
// triggers and common table expressions it pulls in) and is then dropped; its
// reusable lists travel on in a BinderScratch.
//
// Calling order for a user statement: construct over the catalog, the
// statement's Ast and the authorizer; fill in the settings (sql,
// external_functions, collations, trusted_schema, foreign_keys,
// defer_foreign_keys, recursive_triggers, writable_schema); with_limits and
// with_scratch (or take_limits and adopt_scratch); bind_statement;
// into_scratch, also after a failed bind.
//
// Bind errors are ParseErrors with a span into `sql`: an unsupported construct
// (rendered "unsupported: " and its text) or an owned message.
//
// This is the binder's whole surface. The binding steps are members of
// Binding (sql/bind/binding.h), which Binder holds as a private base; the
// rules the planner and executor share with the binder are in sql/bind_rules.h.

#include "base/limits.h"
#include "sql/ast.h"
#include "sql/authorizer.h"
#include "sql/bind/binding.h"
#include "sql/bind_rules.h"
#include "sql/binder_scratch.h"
#include "sql/bound/bound_statement.h"
#include "sql/bound/catalog_view.h"
#include "sql/statement.h"

namespace qv::sql {

class Binder : private Binding {
 public:
  // Asks the catalog for its word (its only call into the catalog) and starts
  // every field at its starting value.
  Binder(const CatalogView& catalog, const Ast& ast, Authorizer& authorizer);

  Binder(Binder&&) noexcept = default;
  Binder& operator=(Binder&&) noexcept = default;
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  // The trigger-depth limit from the connection's limits, never below 1.
  Binder with_limits(const Limits& limits) &&;
  // Adopts the scratch's lists, emptied; their elements are released here.
  Binder with_scratch(BinderScratch scratch) &&;
  // The same two, in place, for a caller that keeps its binder where it is.
  void take_limits(const Limits& limits);
  void adopt_scratch(BinderScratch scratch);
  // The reused lists as they are; everything else is released.
  BinderScratch into_scratch() &&;

  // The entry point: binds the statement, dispatching on its kind.
  using Binding::bind_statement;
  // Binds a stored trigger's WHEN and body against the schema as it is now,
  // refusing a name it cannot resolve.
  using Binding::check_trigger;
  // Whether the statement bound last holds a subquery expression anywhere.
  using Binding::bound_a_subquery;

  // ---- settings (filled in by the caller after construction) ---------------
  using Binding::sql;                 // the statement's text, which error spans index
  using Binding::external_functions;  // functions registered on the connection
  using Binding::collations;          // collations registered on the connection
  using Binding::trusted_schema;
  using Binding::foreign_keys;
  using Binding::defer_foreign_keys;
  using Binding::recursive_triggers;
  using Binding::writable_schema;
  using Binding::direct_only_modules;
  using Binding::in_schema;  // the text comes from the schema (a view, trigger or stored expression)
  // What with_limits set.
  using Binding::trigger_depth_limit;

  // The binding steps and their state, for the binder's own tests.
  Binding& binding() { return *this; }
  const Binding& binding() const { return *this; }
};

}  // namespace qv::sql
