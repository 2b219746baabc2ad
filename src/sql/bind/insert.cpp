// INSERT binding.
#include <algorithm>

#include "sql/bind/binding.h"

namespace qv::sql {
namespace {

// A target column: a table column's position, or the rowid.
struct TargetColumn {
  std::optional<ColumnNumber> column;  // none: the rowid
};

bool spells_rowid(std::string_view folded) { return folded == "rowid" || folded == "oid" || folded == "_rowid_"; }

// The wording depends on whether the statement listed its columns: the count is then the list's
// length, otherwise the number of columns filled implicitly.
ParseError width_error(std::size_t width, std::size_t count, bool listed, const std::string& shown) {
  if (listed) {
    return ParseError::message(std::to_string(width) + " values for " + std::to_string(count) + " columns", Span{});
  }
  return ParseError::message("table " + shown + " has " + std::to_string(count) + " columns but " +
                                 std::to_string(width) + " values were supplied",
                             Span{});
}

}  // namespace

// First settles which columns a source row fills, then binds the rows, then plans a value for each
// table column from those two results. Checks, index expressions, upserts, RETURNING and triggers
// follow, and the first error ends the bind.
ParseResult<BoundInsert> Binding::bind_insert(const Insert& insert) {
  QV_TRY(const bool pushed, bind_with_clause(insert.with));
  // A destructor does the pop because the QV_TRY lines and error branches below can return early;
  // pushed says whether there is an entry to remove.
  struct PopWith {
    Binding& binder;
    bool pushed;
    ~PopWith() {
      if (pushed && !binder.lists.with_stack.empty()) binder.lists.with_stack.pop_back();
    }
  } pop_with{*this, pushed};

  QV_TRY(TableHandle target,
         resolve_write_target(insert.database, insert.table, Span{}, catalog_view::TriggerEvent::insert()));
  const TableInfo& table = *target;
  BoundInsert bound;
  bound.table = target;
  bound.target =
      add_target_source(insert.alias ? std::string(ast_->text(*insert.alias)) : table.name, target);

  // The columns each source row fills, in row order.
  const bool default_values = insert.source.kind() == InsertSource::Kind::DefaultValues;
  const bool listed = !insert.columns.empty();
  std::vector<TargetColumn> targets;
  const std::string shown = insert_target_name(insert);
  if (!default_values) {
    if (listed) {
      const bool has_rowid = table.kind != TableKind::View && !table.without_rowid;
      for (NameId name : insert.columns) {
        const std::string_view folded = ast_->folded(name);
        const auto position = table.column_position(folded);
        // Real columns are looked up first, so a table column named oid takes precedence over the
        // rowid spelling.
        if (position) {
          const ColumnInfo& column = table.columns[*position];
          if (column.generated) {
            return parse_fail(
                ParseError::message("cannot INSERT into generated column \"" + lossy_utf8(column.name) + "\"", Span{}));
          }
          targets.push_back(TargetColumn{*position});
        } else if (has_rowid && spells_rowid(folded)) {
          targets.push_back(TargetColumn{std::nullopt});
        } else {
          return parse_fail(ParseError::message(
              "table " + shown + " has no column named " + std::string(ast_->text(name)), Span{}));
        }
      }
    } else {
      for (ColumnNumber c = 0; c < table.columns.size(); ++c) {
        // Without a column list, generated and hidden columns take no value and do not count
        // towards the expected width.
        if (!table.columns[c].generated && !table.columns[c].hidden) targets.push_back(TargetColumn{c});
      }
    }
  }

  // The rows, bound out of sight of the target.
  if (default_values) {
    // One row of no values, so a single row is still inserted; targets stays empty and the column
    // plans below supply its contents.
    bound.source.value = BoundInsertSource::Rows{{BoundExprList{}}};
    bound.width = 0;
  } else {
    const SelectId select_id = std::get<InsertSource::Select>(insert.source.value).select;
    // Scopes are emptied so the source query cannot name the target's columns, and put back before
    // the error test so that both outcomes restore them.
    auto saved_scopes = std::exchange(lists.scopes, {});
    auto select = bind_select(select_id);
    lists.scopes = std::move(saved_scopes);
    if (!select) return parse_fail(std::move(select.error()));
    // A plain VALUES list keeps only its rows.
    if (!select->values.empty() && select->compounds.empty()) {
      const std::size_t width = select->values.front().size();
      for (const BoundExprList& row : select->values) {
        // Each row is measured against the first, since one width has to describe them all.
        if (row.size() != width) return parse_fail(bind::values_arity_error());
      }
      bound.width = width;
      bound.source.value = BoundInsertSource::Rows{std::move(select->values)};
    } else {
      bound.width = select->columns.size();
      bound.source.value = BoundInsertSource::Select{Box<BoundSelect>(std::move(*select))};
    }
    // For a list of two columns and VALUES (1), width is 1 and targets holds 2, which is an error.
    // Past this point each target index is a valid position in a source row.
    if (bound.width != targets.size()) return parse_fail(width_error(bound.width, targets.size(), listed, shown));
  }

  // One plan per table column.
  for (ColumnNumber c = 0; c < table.columns.size(); ++c) {
    // Every pass appends exactly one plan, so bound.columns stays indexed by table column number,
    // as the rowid_value lookup below requires.
    const ColumnInfo& column = table.columns[c];
    if (column.generated) {
      QV_TRY(auto generation, bind_generation(table.columns, c));
      bound.columns.push_back(InsertValue{InsertValue::Generated{generation ? std::move(*generation) : BoundExpr{}}});
      continue;
    }
    const bool alias = table.rowid_alias == c;
    std::optional<std::uint64_t> from_row;
    for (std::size_t k = 0; k < targets.size(); ++k) {
      // A rowid entry holds no column and so never equals c. For the list (a, b, a), column a
      // reads position 0 when it is ordinary and position 2 when it is the rowid alias.
      if (targets[k].column != c) continue;
      from_row = k;
      if (!alias) break;  // the first entry for an ordinary column, the last for the alias
    }
    if (from_row) {
      bound.columns.push_back(InsertValue{InsertValue::Source{*from_row}});
    } else if (!alias && column.default_sql && !column.default_sql->empty()) {
      QV_TRY(auto value, bind_default(*column.default_sql));
      bound.columns.push_back(InsertValue{InsertValue::Default{std::move(value)}});
    } else {
      // Reached with an empty expression when the column has no default text, and also for an
      // omitted rowid alias, whose declared default is ignored.
      bound.columns.push_back(InsertValue{InsertValue::Default{BoundExpr{}}});
    }
  }
  // Scans backwards so the last rowid entry wins. The test precedes the decrement, so an empty
  // list ends at once without the unsigned index being used after wrapping.
  for (std::size_t k = targets.size(); k-- > 0;) {
    if (!targets[k].column) {
      bound.rowid_position = k;
      break;
    }
  }
  if (table.rowid_alias && *table.rowid_alias < bound.columns.size()) {
    // A copy, so the alias column keeps its own plan in bound.columns as well.
    bound.rowid_value = bound.columns[*table.rowid_alias];
  }

  QV_TRY(bound.checks, bind_checks(table.checks));
  QV_TRY(bound.not_null_defaults, bind_not_null_defaults(table));
  QV_TRY(bound.virtual_generated, bind_virtual_generated_checks(table));
  QV_TRY(bound.index_exprs, bind_index_exprs(table));
  QV_TRY(bound.upserts, bind_upserts(table, insert));
  QV_TRY(bound.returning, bind_returning(insert.returning));

  // A resolution already imposed from outside outranks the statement's own clause.
  bound.conflict = conflict_override ? conflict_override : insert.on_conflict;
  {
    // The effective resolution is in force while the triggers bind, then the earlier one returns
    // before the error test, so it cannot leak into later binding.
    const ConflictResolution saved = std::exchange(conflict_override, bound.conflict);
    auto triggers = bind_triggers(table, catalog_view::TriggerEvent::insert(), {});
    conflict_override = saved;
    if (!triggers) return parse_fail(std::move(triggers.error()));
    bound.triggers = std::move(*triggers);
  }
  QV_TRY(auto enforcement, bind_foreign_key_triggers(table, catalog_view::TriggerEvent::insert(), {}));
  // Foreign key triggers are appended after the table's own, and the order within each group is
  // kept.
  for (BoundTrigger& trigger : enforcement) bound.triggers.push_back(std::move(trigger));
  QV_TRY(bound.replace_triggers, bind_replace_delete_triggers(table, insert.on_conflict));

  if (table.autoincrement) {
    // The sequence table of the target's own database: a bare name would find
    // temp's first.
    const std::string database(catalog_->database_name(table.database));
    const TableInfo* sequence = catalog_->find_table(database, "sqlite_sequence");
    // A root of 0 records that no sequence table was found.
    bound.sequence_root = sequence != nullptr ? sequence->root : 0;
  }
  return bound;
}

}  // namespace qv::sql
