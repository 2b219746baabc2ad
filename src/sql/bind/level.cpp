/*
 * Binds one select core as its own query level and hands its findings to the enclosing level.
 * `bind_core_in_level` drives the sequence: open the level, bind the core, move the collected
 * lists out, close the level, then fill the bound select. The steps share the binder's `lists` and
 * flags, which describe whichever level is innermost at that moment, so their order matters.
 * Column reads feed `note_correlation`, and the correlation list it builds is what `close_level`
 * passes outward. The WHERE binding and the rewording of aggregate errors work inside an open
 * level and put back the alias scopes and the flag they change.
 */
#include "sql/bind/level.h"

#include <algorithm>

#include "sql/bound/column_names.h"
#include "sql/bind/scope_exit.h"

namespace qv::sql {
namespace bind {
namespace {

// Depths 0 to 127 map onto two 64-bit words: depth 70 is bit 6 of word 1. Deeper levels are simply
// not marked, so a clear mark does not prove that a deep level is closed.
void set_mark(Binding& binder, std::size_t depth, bool on) {
  if (depth >= 128) return;
  const std::uint64_t bit = std::uint64_t{1} << (depth % 64);
  std::uint64_t& word = binder.level_marks[depth / 64];
  word = on ? (word | bit) : (word & ~bit);
}

}  // namespace

SavedLevel open_level(Binding& binder) {
  binder.lists.scopes.emplace_back();
  SavedLevel saved;
  // Read after the push, so the outermost level has depth 1 and the depth equals the size of the
  // scope stack while this level is innermost.
  saved.depth = binder.lists.scopes.size();
  // This copies the enclosing level's flags and has to come before the exchanges below, which
  // clear those flags.
  binder.enclosing_contexts.emplace_back(
      saved.depth, Binding::AggregateContext{binder.aggregates_allowed, binder.in_aggregate_arguments,
                                            binder.binding_group_by, binder.colon_form});
  saved.windows = std::exchange(binder.lists.windows, {});
  saved.named_windows = std::exchange(binder.lists.named_windows, {});
  saved.aggregates = std::exchange(binder.lists.aggregates, {});
  saved.named_results = std::exchange(binder.lists.named_results, {});
  saved.correlations = std::exchange(binder.lists.correlations, {});
  saved.deferred_aggregate = std::exchange(binder.deferred_aggregate, std::nullopt);
  saved.select_is_ordered = std::exchange(binder.select_is_ordered, false);
  saved.aggregates_allowed = std::exchange(binder.aggregates_allowed, false);
  saved.windows_allowed = std::exchange(binder.windows_allowed, false);
  saved.in_aggregate_arguments = std::exchange(binder.in_aggregate_arguments, false);
  saved.binding_group_by = std::exchange(binder.binding_group_by, false);
  saved.colon_form = std::exchange(binder.colon_form, false);
  set_mark(binder, saved.depth, true);
  return saved;
}

// Leaves the binder's three lists moved from, so it must run after the core is bound and before
// `close_level`, which puts the enclosing level's lists in their place.
LevelLists take_level_lists(Binding& binder) {
  return LevelLists{std::move(binder.lists.aggregates), std::move(binder.lists.windows),
                    std::move(binder.lists.correlations)};
}

std::vector<SourceId> close_level(Binding& binder, SavedLevel saved, const std::vector<SourceId>& correlations) {
  // The depth is needed here, before `saved` is moved into `leave_select_scope`.
  set_mark(binder, saved.depth, false);
  if (!binder.enclosing_contexts.empty()) binder.enclosing_contexts.pop_back();
  // `take_level_lists` has already moved this list away. It is put back so that
  // `leave_select_scope` can see which outer sources the closed level used.
  binder.lists.correlations = correlations;
  return leave_select_scope(binder, std::move(saved));
}

std::vector<BoundSource> take_sources(Binding& binder, const std::vector<SourceId>& ids) {
  std::vector<BoundSource> out;
  out.reserve(ids.size());
  for (SourceId id : ids) {
    if (id >= binder.lists.sources.size()) continue;
    BoundSource& kept = binder.lists.sources[id];
    BoundSource::Rows rows = std::move(kept.rows);
    // The rows are detached before the copy below, so a subquery's whole bound select is moved
    // rather than copied. The entry itself stays in the list because source ids are positions in
    // it; erasing it would shift every later id.
    kept.rows = BoundSource::Table{};
    BoundSource taken = kept;
    taken.rows = std::move(rows);
    out.push_back(std::move(taken));
  }
  return out;
}

}  // namespace bind

// Records a source as an outer reference unless it belongs to the innermost scope. With scopes {0}
// and {1, 2}, noting 2 does nothing, noting 0 appends it, and noting 0 again changes nothing.
// Without an open scope every source counts as outer.
void Binding::note_correlation(SourceId source) {
  if (!lists.scopes.empty()) {
    const auto& innermost = lists.scopes.back();
    if (std::find(innermost.begin(), innermost.end(), source) != innermost.end()) return;
  }
  if (std::find(lists.correlations.begin(), lists.correlations.end(), source) != lists.correlations.end()) return;
  lists.correlations.push_back(source);
}

ParseResult<BoundSelect> Binding::bind_core_in_level(SelectCoreId core) {
  bind::SavedLevel saved = bind::open_level(*this);
  // The result is not tested until the level is closed, so a failed core also restores the
  // enclosing level's state.
  auto bound = bind_core(core);
  bind::LevelLists collected = bind::take_level_lists(*this);
  // Aggregates of this level that its subqueries used: the pseudo-source stays here.
  auto outer = take_outer_aggregates(saved.depth);
  // Must happen before `close_level`; otherwise the pseudo-source, which belongs to this level,
  // would be handed to the enclosing one as a correlation.
  if (outer) std::erase(collected.correlations, outer->source);
  const std::vector<SourceId> ids = bind::close_level(*this, std::move(saved), collected.correlations);
  if (!bound) return bound;
  bound->aggregates = std::move(collected.aggregates);
  bound->windows = std::move(collected.windows);
  bound->correlations = std::move(collected.correlations);
  bound->sources = bind::take_sources(*this, ids);
  if (outer) return hoist_outer_aggregates(std::move(*bound), std::move(*outer));
  return bound;
}

ParseResult<BoundExpr> Binding::read_column(SourceId source, ColumnNumber column, Span span) {
  if (source >= lists.sources.size()) return parse_fail(ParseError::unsupported("unknown source", span));
  const TableInfo& table = *lists.sources[source].table;
  if (column >= table.columns.size()) return parse_fail(ParseError::unsupported("unknown column", span));
  // The column is checked before it is recorded or built. A verdict of Ignore turns the reference
  // into NULL and returns early, so no correlation is noted for a column that is not read.
  if (!allows_everything()) {
    AuthRequest request{AuthRequest::Read{std::string(catalog_->database_name(table.database)), table.name,
                                          table.columns[column].name}};
    QV_TRY(auto verdict, authorize(request, span));
    if (verdict == AuthVerdict::Ignore) return BoundExpr{BoundExpr::Null{}};
  }
  note_correlation(source);
  return build_column(source, column, span);
}

// Lets WHERE use result aliases: in `SELECT a + 1 AS b ... WHERE b > 2`, `b` binds to `a + 1`.
// `resolve_column` consults these aliases only after the sources, so a real column named `b` wins.
// The scope is popped on failure as well.
ParseResult<BoundExpr> Binding::bind_where(const SelectBody::Select& core, ExprId where) {
  std::vector<std::pair<std::string, ExprId>> aliases;
  for (const ResultColumn& column : core.columns) {
    if (column.alias) aliases.emplace_back(std::string(ast_->folded(*column.alias)), column.expr);
  }
  if (aliases.empty()) return bind_expr(where);
  alias_scopes.push_back(std::move(aliases));
  auto bound = bind_expr(where);
  alias_scopes.pop_back();
  return bound;
}

ParseError Binding::reword_aggregate_misuse(ParseError error, const std::vector<ResultColumn>& columns,
                                            std::size_t group_by_terms) {
  // The flag is read and cleared in one step, so it suppresses the rewording for one error only.
  if (std::exchange(misuse_reported, false)) return error;
  const auto* message = error.as<ParseError::Message>();
  constexpr std::string_view kPrefix = "misuse of aggregate function ";
  if (message == nullptr || !message->text.starts_with(kPrefix)) return error;
  const std::size_t before = lists.aggregates.size();
  // Aggregates of this level used only inside its subqueries count too.
  auto outer_count = [&] {
    for (const OuterAggregates& entry : outer_aggregates) {
      if (entry.level == lists.scopes.size()) return entry.aggregates.size();
    }
    return std::size_t{0};
  };
  const std::size_t outer_before = outer_count();
  // The result columns are bound again with aggregates allowed, purely to learn whether they
  // contain any. The flag is restored and the list cut back to its former length, so the probe's
  // aggregates do not join the query's own.
  const bool allowed = std::exchange(aggregates_allowed, true);
  auto probe = bind_result_columns(columns);
  aggregates_allowed = allowed;
  const bool aggregate_query =
      probe.has_value() && (lists.aggregates.size() > before || outer_count() > outer_before);
  lists.aggregates.resize(before);
  // Only a query that groups or has aggregates in its result columns gets the other wording. A
  // probe that fails counts as finding none.
  if (group_by_terms == 0 && !aggregate_query) return error;
  std::string text = message->text;
  constexpr std::string_view kFrom = "aggregate function ";
  constexpr std::string_view kTo = "aggregate: ";
  // Turns "misuse of aggregate function max()" into "misuse of aggregate: max()". The search
  // resumes after the inserted text, and the span is kept.
  for (std::size_t at = text.find(kFrom); at != std::string::npos; at = text.find(kFrom, at + kTo.size())) {
    text.replace(at, kFrom.size(), kTo);
  }
  return ParseError::message(std::move(text), error.span());
}

}  // namespace qv::sql
