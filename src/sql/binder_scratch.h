#pragma once
// The binder's reusable working lists. `BinderScratch` carries their storage
// from one statement to the next; only the capacity is meant to carry over.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/ast_ids.h"
#include "sql/bound/bound.h"
#include "sql/bound/schema_info.h"

namespace qv::sql {

// One entry of a WITH clause as the WITH-clause binder leaves it.
struct PendingCte {
  std::string folded;
  std::string name;                  // as written
  std::vector<std::string> columns;  // the column names written after the name; may be empty
  SelectId select;                   // the body in the current Ast
  bool recursive = false;            // the clause was written WITH RECURSIVE
  std::optional<bool> materialized;
};

// A recursive common table expression whose arms are being bound.
struct RecursiveTarget {
  TableHandle table;  // built from the first arm's result columns
  std::string folded;
  SourceId source = 0;  // reserved for the source that will hold the recursive query
  bool referenced = false;
};

// The fourteen reused lists, in this order.
struct BinderScratch {
  std::vector<BoundSource> sources;
  std::vector<std::vector<SourceId>> scopes;
  std::vector<BoundAggregate> aggregates;
  std::vector<std::pair<std::string, BoundExpr>> named_results;  // (folded result-column name, expression)
  std::vector<std::pair<std::uint64_t, std::uint32_t>> schema_cookies;  // (database index, cookie)
  std::vector<std::vector<PendingCte>> with_stack;
  std::vector<RecursiveTarget> recursive_targets;
  std::vector<std::uint32_t> expanding;  // ids of the common table expressions being expanded
  std::vector<SourceId> correlations;
  std::vector<BoundWindow> windows;
  std::vector<std::pair<std::string, WindowId>> named_windows;
  std::vector<std::string> active_triggers;
  std::vector<std::string> active_foreign_key_triggers;
  std::vector<BoundExpr> pending_constraints;
};

}  // namespace qv::sql
