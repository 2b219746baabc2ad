/*
 * Closes one select level by popping its scope, putting the saved state back, and filtering the
 * references it collected into the enclosing level's list.
 */
#include "sql/bind/scope_exit.h"

#include <algorithm>

namespace qv::sql::bind {

std::vector<SourceId> leave_select_scope(Binding& binder, SavedLevel saved) {
  std::vector<SourceId> own;
  if (!binder.lists.scopes.empty()) {
    own = std::move(binder.lists.scopes.back());
    binder.lists.scopes.pop_back();
  }
  // The saved list goes back first, so the loop below appends to the enclosing level's own
  // correlations. The scope must already be popped, as back() has to mean the parent.
  const std::vector<SourceId> referenced = std::exchange(binder.lists.correlations, std::move(saved.correlations));
  auto holds = [](const std::vector<SourceId>& list, SourceId id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  // With own {5}, parent scope {3} and references {5, 3, 1}, only 1 is passed on, and only if not
  // already listed.
  for (SourceId id : referenced) {
    if (holds(own, id)) continue;
    // A reference to the immediate parent does not make the parent correlated.
    if (!binder.lists.scopes.empty() && holds(binder.lists.scopes.back(), id)) continue;
    if (!holds(binder.lists.correlations, id)) binder.lists.correlations.push_back(id);
  }
  binder.lists.windows = std::move(saved.windows);
  binder.lists.named_windows = std::move(saved.named_windows);
  binder.lists.aggregates = std::move(saved.aggregates);
  binder.lists.named_results = std::move(saved.named_results);
  binder.deferred_aggregate = std::move(saved.deferred_aggregate);
  binder.select_is_ordered = saved.select_is_ordered;
  binder.aggregates_allowed = saved.aggregates_allowed;
  binder.windows_allowed = saved.windows_allowed;
  binder.in_aggregate_arguments = saved.in_aggregate_arguments;
  binder.binding_group_by = saved.binding_group_by;
  binder.colon_form = saved.colon_form;
  return own;
}

}  // namespace qv::sql::bind
