// Write targets, RETURNING, row-value assignments and the rows that feed a
// view's INSTEAD OF triggers.
#include <algorithm>
#include <memory>

#include "sql/bind/binding.h"
#include "sql/bound/column_names.h"
#include "sql/bind/schema_text.h"

namespace qv::sql {
namespace {

using Event = catalog_view::TriggerEvent;

// Whether a stored trigger answers a write of `event` on a view in its stead.
bool instead_of_trigger_for(const TableInfo& view, const Event& event) {
  // Only the kind of event is compared. For an UPDATE, a trigger limited to certain columns counts
  // here whichever columns are written.
  return std::any_of(view.triggers.begin(), view.triggers.end(), [&](const TriggerInfo& trigger) {
    return trigger.time == TriggerTime::InsteadOf && trigger.event.kind() == event.kind();
  });
}

ParseError view_write_error(const TableInfo& view) {
  return ParseError::message("cannot modify " + lossy_utf8(view.name) + " because it is a view", Span{});
}

// sqlite_stat1 and the sequence table may be written (the schema table is
// refused before); every other name in the reserved prefix may not.
bool reserved_write_name(std::string_view folded) {
  // The prefix is seven characters long and the name must already be folded. `sqlite_stat4` gives
  // true, while `sqlite_stat1` and names outside the prefix give false. The schema names give
  // false because resolve_write_target has dealt with them by then.
  if (folded.size() < 7 || folded.substr(0, 7) != "sqlite_") return false;
  return folded != "sqlite_stat1" && folded != "sqlite_schema" && folded != "sqlite_master" &&
         folded != "sqlite_sequence";
}

}  // namespace

ParseResult<TableHandle> Binding::resolve_write_target(std::optional<NameId> database, NameId table, Span span,
                                                       const Event& event) {
  // Without a written database the lookup gets nullopt rather than an empty name, which leaves the
  // choice of database to the catalog.
  const std::optional<std::string> wanted =
      database ? std::optional<std::string>(std::string(ast_->folded(*database))) : std::nullopt;
  const std::string folded(ast_->folded(table));
  TableHandle found = catalog_->shared_table(wanted, folded);
  if (!found) {
    const std::string written(ast_->text(table));
    const std::string shown = database ? std::string(ast_->text(*database)) + "." + written : written;
    return parse_fail(ParseError::message("no such table: " + shown, Span{}));
  }
  switch (found->kind) {
    case TableKind::Table:
      // The schema table is the catalog's own: statements never write it,
      // except the main one's while writable_schema is on (the engine then
      // takes an INSERT and refuses an UPDATE or a DELETE).
      if (found->folded == "sqlite_schema" || found->folded == "sqlite_master" ||
          found->folded == "sqlite_temp_schema" || found->folded == "sqlite_temp_master") {
        // Database 0 is main, the only one whose schema table can pass. Database 1 is temp, and it
        // picks the wording of the refusal below.
        if (writable_schema && found->database == 0 &&
            (found->folded == "sqlite_schema" || found->folded == "sqlite_master")) {
          schema_cookie_of(found->database);
          return found;
        }
        return parse_fail(ParseError::message(
            found->database == 1 ? "table sqlite_temp_master may not be modified" : "table sqlite_master may not be modified",
            Span{}));
      }
      if (reserved_write_name(found->folded)) {
        return parse_fail(ParseError::unsupported("writing to a table whose name begins with sqlite_", span));
      }
      // Each accepted target passes its database to schema_cookie_of just before returning, and
      // the result is not used here. A new way of accepting a target needs the same call.
      schema_cookie_of(found->database);
      return found;
    case TableKind::View: {
      // Without an INSTEAD OF trigger for this event there is nothing to carry out the write. The
      // check comes before the body is bound, so the user sees this error and not one from inside
      // the view.
      if (!instead_of_trigger_for(*found, event)) return parse_fail(view_write_error(*found));
      QV_TRY(auto body, bind_view_body(*found, span));
      // The catalog's entry is shared and const, so the columns worked out from the body go into a
      // copy. The handle returned for a view is therefore a different object from the catalog's.
      TableInfo fresh = *found;
      // The declared column list names the columns it covers, whatever the
      // select's own result columns are called.
      static const std::vector<std::string> kNone;
      fresh.columns = column_names::subquery_columns(body, found->view ? found->view->columns : kNone);
      schema_cookie_of(found->database);
      return std::make_shared<const TableInfo>(std::move(fresh));
    }
    case TableKind::Virtual:
      QV_TRY_VOID(check_module_use(*found, span));
      // Columns are needed to bind a write, so a virtual table that shows none is refused here
      // even though its module passed the check.
      if (found->columns.empty()) return parse_fail(ParseError::unsupported("that virtual table's module", span));
      schema_cookie_of(found->database);
      return found;
    // Leaves the switch for the refusal below, the only case that gets there.
    case TableKind::Subquery: break;
  }
  return parse_fail(ParseError::unsupported("writing to a subquery", span));
}

ParseResult<std::pair<TableHandle, SourceId>> Binding::bind_target_term(FromTermId id, const Event& event) {
  if (id.index >= ast_->from_terms().size()) return parse_fail(ParseError::unsupported("missing target", Span{}));
  const FromTerm& term = ast_->from_term(id);
  const auto* named = std::get_if<FromSource::Table>(&term.source.value);
  // A name followed by arguments is a table-valued function call, which cannot be written to any
  // more than a subquery can.
  if (named == nullptr || named->arguments) {
    return parse_fail(ParseError::unsupported("a target that is not a table", term.span));
  }
  // The target is resolved before the index hint, which is checked against the resolved table's
  // own indexes.
  QV_TRY(TableHandle target, resolve_write_target(named->database, named->name, term.span, event));

  BoundSource::IndexHint hint;
  if (const auto* by = std::get_if<IndexHint::IndexedBy>(&named->indexed_by.value)) {
    const std::string wanted(ast_->folded(by->index));
    const bool known = std::any_of(target->indexes.begin(), target->indexes.end(),
                                   [&](const IndexInfo& index) { return index.folded == wanted; });
    // An unknown index is an error and not a hint to be ignored.
    if (!known) {
      return parse_fail(ParseError::message("no such index: " + std::string(ast_->text(by->index)), Span{}));
    }
    hint.value = BoundSource::IndexHint::Only{wanted};
  } else if (named->indexed_by.kind() == IndexHint::Kind::NotIndexed) {
    hint.value = BoundSource::IndexHint::NotIndexed{};
  }
  std::string name = term.alias ? std::string(ast_->text(*term.alias)) : target->name;

  if (target->kind == TableKind::View) {
    // resolve_write_target bound the body only to learn the columns. It is bound again here to
    // become the rows of the source that the write reads from.
    QV_TRY(auto body, bind_view_body(*target, term.span));
    BoundSource source;
    source.id = lists.sources.size();
    source.rows = BoundSource::Subquery{Box<BoundSelect>(std::move(body))};
    source.table = target;
    source.alias = std::move(name);
    const SourceId position = source.id;
    lists.sources.push_back(std::move(source));
    // The new innermost scope holds the target alone, so unqualified names find its columns first.
    // Restoring the stack is left to the caller, as WriteScope does.
    lists.scopes.push_back({position});
    // view_write_select picks this position up later and clears it, so each view target is
    // consumed once.
    pending_view_target = position;
    return std::pair{target, position};
  }

  const SourceId position = add_target_source(std::move(name), target);
  lists.sources[position].index_hint = std::move(hint);
  // The schema is recorded only when there is no alias, because an alias replaces the qualified
  // name.
  if (!term.alias && named->database) lists.sources[position].written_schema = std::string(ast_->text(*named->database));
  return std::pair{std::move(target), position};
}

// A source's id must equal its index in lists.sources, so it is read from the size just before the
// push. bind_target_term relies on this when it indexes the list with the returned position.
SourceId Binding::add_target_source(std::string name, TableHandle target) {
  BoundSource source;
  source.id = lists.sources.size();
  source.rows = BoundSource::Table{};
  source.table = std::move(target);
  source.alias = std::move(name);
  const SourceId position = source.id;
  lists.sources.push_back(std::move(source));
  lists.scopes.push_back({position});
  return position;
}

std::optional<std::string> BoundSource::copy_written_schema() const { return written_schema; }

// An alias replaces the whole name. `INSERT INTO main.t AS x` gives x, and without the alias it
// gives main.t, spelled as written.
std::string Binding::insert_target_name(const Insert& insert) const {
  if (insert.alias) return std::string(ast_->text(*insert.alias));
  const std::string table(ast_->text(insert.table));
  if (insert.database) return std::string(ast_->text(*insert.database)) + "." + table;
  return table;
}

// Binds the right side of an assignment to one or more columns. On success the list has exactly
// `columns` values, so callers may index it by column.
ParseResult<BoundExprList> Binding::bind_assigned_values(std::size_t columns, ExprId value) {
  BoundExprList values;
  const Expr* written = value.index < ast_->exprs().size() ? &ast_->expr(value) : nullptr;
  // For a single column the value is one expression whatever its form, so a subquery is bound as a
  // scalar and not split. An id out of range also goes to bind_expr, since there is no expression
  // here to inspect.
  if (columns == 1 || written == nullptr) {
    QV_TRY(auto one, bind_expr(value));
    values.push_back(std::move(one));
  } else if (const auto* subquery = written->as<Expr::Subquery>()) {
    QV_TRY(auto select, bind_select(subquery->select));
    // This has to come before the split, which takes the select over by move.
    if (!select.correlations.empty()) number_subqueries(select);
    values = split_subquery_columns(std::move(select));
  } else if (const auto* row = written->as<Expr::RowValue>()) {
    for (ExprId item : row->items) {
      QV_TRY(auto one, bind_expr(item));
      values.push_back(std::move(one));
    }
  } else {
    QV_TRY(auto one, bind_expr(value));
    values.push_back(std::move(one));
  }
  // Catches row values and subqueries of the wrong width as well as a lone scalar: `(a, b) = (1,
  // 2, 3)` reports 2 columns assigned 3 values, and `(a, b) = 5` reports 2 assigned 1.
  if (values.size() != columns) {
    return parse_fail(ParseError::message(
        std::to_string(columns) + " columns assigned " + std::to_string(values.size()) + " values", Span{}));
  }
  return values;
}

ParseResult<std::vector<BoundResultColumn>> Binding::bind_returning(const std::vector<ResultColumn>& columns) {
  if (columns.empty()) return std::vector<BoundResultColumn>();
  // Wildcards are checked over the whole list before any names are, so a `t.*` at the end is
  // reported ahead of a bad name at the start. A plain `*` is allowed.
  for (const ResultColumn& column : columns) {
    const auto* star = ast_->expr(column.expr).as<Expr::Star>();
    if (star != nullptr && star->table) {
      return parse_fail(ParseError::message("RETURNING may not use \"TABLE.*\" wildcards", Span{}));
    }
  }
  for (const ResultColumn& column : columns) QV_TRY_VOID(check_returning_names(column.expr));
  return bind_result_columns(columns);
}

// Walks the expression tree and refuses a column qualified by a database: `main.t.a` gives "no
// such column: main.t.a", while `t.a` and `a` are left to the binder. An id out of range passes
// here without an error.
ParseResult<void> Binding::check_returning_names(ExprId id) {
  if (id.index >= ast_->exprs().size()) return {};
  const Expr& expr = ast_->expr(id);
  if (const auto* column = expr.as<Expr::Column>()) {
    if (!column->database) return {};
    std::string shown = std::string(ast_->text(*column->database)) + ".";
    if (column->table) shown += std::string(ast_->text(*column->table)) + ".";
    shown += ast_->text(column->column);
    return parse_fail(ParseError::message("no such column: " + shown, Span{}));
  }
  for (ExprId child : schema_text::expression_children(ast_->exprs(), id)) {
    QV_TRY_VOID(check_returning_names(child));
  }
  return {};
}

// Builds the select that yields the view's rows for a write, with the view's columns as its
// results. An empty box means there is nothing to read this way: the target is no view, or no view
// target is pending.
ParseResult<Box<BoundSelect>> Binding::view_write_select(const TableInfo& target, OptionalExpr filter) {
  if (target.kind != TableKind::View) return Box<BoundSelect>();
  // The exchange clears the pending target even when the bounds check then fails, so it cannot
  // leak into a later write.
  const std::optional<SourceId> pending = std::exchange(pending_view_target, std::nullopt);
  if (!pending || *pending >= lists.sources.size()) return Box<BoundSelect>();
  // The select gets its own copy of the source, and the entry in lists.sources stays where other
  // ids point to it. The copy keeps its id, so the filter's column references still resolve.
  BoundSource copy = lists.sources[*pending];
  copy.derived.pinned = true;
  const SourceId source = copy.id;

  BoundSelect select;
  for (ColumnNumber c = 0; c < target.columns.size(); ++c) {
    const ColumnInfo& info = target.columns[c];
    BoundExpr::Column column;
    column.source = source;
    column.column = c;
    // The view's source supplies its columns in declared order, so slot and column number are the
    // same. A collation name that is not recognised falls back to BINARY.
    column.slot = c;
    column.affinity = info.affinity;
    column.collation = Collation::from_name(info.collation).value_or(Collation::Binary);
    BoundResultColumn result;
    result.expr = BoundExpr{std::move(column)};
    result.name = info.name;
    result.declared_type = info.declared_type;
    select.columns.push_back(std::move(result));
  }
  select.sources.push_back(std::move(copy));
  select.filter = std::move(filter);
  return Box<BoundSelect>(std::move(select));
}

void Binding::add_view_write_values(BoundSelect& select, const std::vector<BoundSource>& sources,
                                    const std::vector<BoundAssignment>& assignments) {
  // The extra sources follow the view's own, which stays first. They are copied, so the caller's
  // list is left as it was.
  select.sources.insert(select.sources.end(), sources.begin(), sources.end());
  // The new values come after the view's columns, in assignment order. For a view of 3 columns and
  // 2 assignments, results 0 to 2 hold the old row and results 3 and 4 the values. A reader finds
  // them by position, since they share one name.
  for (const BoundAssignment& assignment : assignments) {
    BoundResultColumn result;
    result.expr = assignment.value;
    result.name = "value";
    select.columns.push_back(std::move(result));
  }
}

}  // namespace qv::sql
