#pragma once
// A query level: the scope and the per-level lists and flags of one select
// core while it is bound. Opening a level sets the enclosing level's state
// aside; closing it puts that state back and hands outer references on.

#include <vector>

#include "sql/bind/binding.h"

namespace qv::sql::bind {

struct SavedLevel {
  std::vector<BoundWindow> windows;
  std::vector<std::pair<std::string, WindowId>> named_windows;
  std::vector<BoundAggregate> aggregates;
  std::vector<std::pair<std::string, BoundExpr>> named_results;
  std::vector<SourceId> correlations;
  std::optional<std::pair<std::string, Span>> deferred_aggregate;
  bool select_is_ordered = false;
  bool aggregates_allowed = false;
  bool windows_allowed = false;
  bool in_aggregate_arguments = false;
  bool binding_group_by = false;
  bool colon_form = false;
  std::size_t depth = 0;  // the level's scope depth, counted from 1
};

// Pushes an empty scope, sets the enclosing level's lists and flags aside
// (the binder's become empty and clear) and marks the new depth.
SavedLevel open_level(Binding& binder);

// What the level collected, moved out of the binder before it closes.
struct LevelLists {
  std::vector<BoundAggregate> aggregates;
  std::vector<BoundWindow> windows;
  std::vector<SourceId> correlations;
};
LevelLists take_level_lists(Binding& binder);

// Pops the scope, restores what `open_level` set aside, and keeps for the
// enclosing level every correlation of the closed level that names a source
// outside the enclosing scope. Gives the closed scope's source ids.
std::vector<SourceId> close_level(Binding& binder, SavedLevel saved, const std::vector<SourceId>& correlations);

// The sources with these ids, in order, for the select of a closed level;
// ids out of range are skipped. Their rows move into the result (nothing
// resolves against a closed level again); the list keeps the rest.
std::vector<BoundSource> take_sources(Binding& binder, const std::vector<SourceId>& ids);

}  // namespace qv::sql::bind
