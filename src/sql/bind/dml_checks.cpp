// What INSERT, UPDATE and DELETE check on their target: CHECK constraints,
// view bodies, view updates, index hints; and the uniqueness failure texts.
#include <algorithm>

#include "sql/bind/binding.h"
#include "sql/plan/hint.h"

namespace qv::sql {

// Looks the view up again by database and folded name and works from the catalog's current entry,
// not from the argument. The returned select carries the view's declared column names.
ParseResult<BoundSelect> Binding::bind_view_body(const TableInfo& view, Span span) {
  const std::string database(catalog_->database_name(view.database));
  const TableInfo* current = catalog_->find_table(database, view.folded);
  if (current == nullptr) return parse_fail(ParseError::message("no such table: " + lossy_utf8(view.name), Span{}));
  if (!current->view) {
    return parse_fail(ParseError::unsupported("a view whose definition could not be parsed", span));
  }
  const ViewBody& stored = *current->view;

  // The body sees nothing of the writing statement: not its sources, not its
  // WITH clause; it is bound like the same view read by a SELECT.
  const Ast* saved_ast = std::exchange(ast_, &stored.ast);
  std::string saved_sql = std::exchange(sql, current->create_sql);
  const bool saved_in_schema = std::exchange(in_schema, true);
  auto saved_scopes = std::exchange(lists.scopes, {});
  auto saved_with = std::exchange(lists.with_stack, {});
  // A view in temp gets no default schema, since its names may lie in other databases; any other
  // view resolves unqualified names in its own.
  std::optional<std::string> saved_default =
      std::exchange(default_schema, equals_ignoring_case(database, "temp")
                                        ? std::nullopt
                                        : std::optional<std::string>(fold_name(database)));
  auto body = bind_select(stored.select);
  ast_ = saved_ast;
  sql = std::move(saved_sql);
  in_schema = saved_in_schema;
  lists.scopes = std::move(saved_scopes);
  lists.with_stack = std::move(saved_with);
  default_schema = std::move(saved_default);
  if (!body) return parse_fail(std::move(body.error()));

  // The two lists can differ in length, so only positions present in both are renamed.
  for (std::size_t i = 0; i < stored.columns.size() && i < body->columns.size(); ++i) {
    body->columns[i].name = stored.columns[i];
  }
  return std::move(*body);
}

// Returns nothing when the target is out of range or has no particular hint. Otherwise it builds a
// throwaway select from copies of the target, the extra FROM sources and the filter, and asks the
// planner whether the hint can be met.
ParseResult<std::optional<BoundSource::IndexHint>> Binding::check_target_index_hint(
    const std::vector<BoundSource>& sources, SourceId target, const std::vector<BoundIndexExprs>& index_exprs,
    const BoundExpr* filter, const std::vector<BoundSource>& from) {
  using Hint = BoundSource::IndexHint;
  if (target >= sources.size() || std::holds_alternative<Hint::Any>(sources[target].index_hint.value)) {
    return std::optional<Hint>();
  }
  BoundSelect probe;
  probe.sources.push_back(sources[target]);
  // The caller holds the index expressions apart from the source, so they are attached to the copy
  // before the planner sees it.
  probe.sources.back().index_exprs = index_exprs;
  probe.sources.insert(probe.sources.end(), from.begin(), from.end());
  if (filter != nullptr) probe.filter = box(*filter);
  if (plan::hint::unanswerable_index_hint(probe)) {
    return parse_fail(ParseError::message("no query solution", Span{}));
  }
  return std::optional<Hint>(sources[target].index_hint);
}

// The result keeps the order of `checks`, and one expression that does not bind fails the whole
// list.
ParseResult<std::vector<BoundCheck>> Binding::bind_checks(const std::vector<CheckInfo>& checks) {
  std::vector<BoundCheck> out;
  out.reserve(checks.size());
  for (const CheckInfo& check : checks) {
    QV_TRY(auto expr, bind_schema_expr(check.expr_sql));
    out.push_back(BoundCheck{check.name, std::move(expr)});
  }
  return out;
}

namespace dml {

std::string unique_message(const TableInfo& table, const IndexInfo& index) {
  // An expression key has no column to name, so the message falls back to the index name. Past
  // this return every key has a column, which the loop relies on when it dereferences.
  const bool has_expression =
      std::any_of(index.columns.begin(), index.columns.end(), [](const IndexColumnInfo& key) { return !key.column; });
  if (has_expression) return "UNIQUE constraint failed: index '" + lossy_utf8(index.name) + "'";
  std::string text = "UNIQUE constraint failed: ";
  // For an index on a and b of table t the text ends in "t.a, t.b". A flag tracks the comma
  // because positions outside the table are skipped, and the first key may be one of them.
  bool first = true;
  for (const IndexColumnInfo& key : index.columns) {
    if (*key.column >= table.columns.size()) continue;
    if (!first) text += ", ";
    first = false;
    text += lossy_utf8(table.name) + "." + lossy_utf8(table.columns[*key.column].name);
  }
  return text;
}

// Chooses the code and text by how the table identifies its rows. WITHOUT ROWID uses the index
// that shares the table's root page, and a rowid alias names its column, as in "t.id"; both report
// a primary key failure. Otherwise the text names "t.rowid" under the rowid code.
std::pair<std::uint32_t, std::string> rowid_message(const TableInfo& table) {
  if (table.without_rowid) {
    for (const IndexInfo& index : table.indexes) {
      if (index.root == table.root) return {kConstraintPrimaryKey, unique_message(table, index)};
    }
  }
  if (table.rowid_alias && *table.rowid_alias < table.columns.size()) {
    return {kConstraintPrimaryKey,
            "UNIQUE constraint failed: " + lossy_utf8(table.name) + "." + lossy_utf8(table.columns[*table.rowid_alias].name)};
  }
  return {kConstraintRowid, "UNIQUE constraint failed: " + lossy_utf8(table.name) + ".rowid"};
}

// A view can be updated if some INSTEAD OF UPDATE trigger has no column list or lists at least one
// assigned column. With `UPDATE OF a, b`, setting b passes and setting only c fails. Names are
// compared exactly, so both sides must come in the same folded form.
ParseResult<void> check_view_update(const TableInfo& target, const std::vector<std::string>& assigned) {
  if (target.kind != TableKind::View) return {};
  for (const TriggerInfo& trigger : target.triggers) {
    if (trigger.time != TriggerTime::InsteadOf) continue;
    const auto* update = std::get_if<catalog_view::TriggerEvent::Update>(&trigger.event.value);
    if (update == nullptr) continue;
    if (update->columns.empty()) return {};
    for (const std::string& name : update->columns) {
      if (std::find(assigned.begin(), assigned.end(), name) != assigned.end()) return {};
    }
  }
  return parse_fail(ParseError::message("cannot modify " + lossy_utf8(target.name) + " because it is a view", Span{}));
}

// Replaces whatever the select held in these three fields. They are copied, so the caller's
// statement keeps its own.
void apply_order_and_limit(BoundSelect& select, const std::vector<BoundOrderTerm>& order_by,
                           const OptionalExpr& limit, const OptionalExpr& offset) {
  select.order_by = order_by;
  select.limit = limit;
  select.offset = offset;
}

}  // namespace dml
}  // namespace qv::sql
