// Stored schema expressions (DEFAULT, CHECK, generated columns, index keys and
// partial-index WHERE), parsed again and bound into each statement that needs
// them, so that their column references read the statement's own sources.
#include "sql/bind/binding.h"
#include "sql/parser.h"

namespace qv::sql {

// Parses the text into a tree of its own and binds it with a child binder, because a Binding reads
// expression ids from one tree only. The child starts with the sources and scopes in force here,
// so a table whose columns the text reads must be in scope before the call.
ParseResult<BoundExpr> Binding::bind_schema_expr(std::string_view text) {
  QV_TRY(auto parsed, parser::parse_expression(text, Limits::defaults()));
  Binding child(*catalog_, parsed.ast, *authorizer_);
  child.external_functions = external_functions;
  child.collations = collations;
  child.trusted_schema = trusted_schema;
  child.trigger_depth_limit = trigger_depth_limit;
  // Set on the child alone, so expressions written in the statement itself keep this binder's own
  // setting.
  child.in_schema = true;
  // The nesting of generated-column expansions travels into the child, so a
  // column whose expression reaches itself again still meets the bound.
  child.generated_depth = generated_depth;
  // Copies, not references: whatever the child adds to its sources or scopes ends with the child
  // and leaves this binder's lists as they were.
  child.lists.sources = lists.sources;
  child.lists.scopes = lists.scopes;
  ParseResult<BoundExpr> bound = child.bind_expr(parsed.root);
  // Of what the child gathers for itself, only this flag comes back. It is merged before the
  // result is looked at, so it holds after a failed bind too.
  subquery_bound_ = subquery_bound_ || child.subquery_bound_;
  return bound;
}

ParseResult<BoundExpr> Binding::bind_default(std::string_view text) {
  QV_TRY(auto parsed, parser::parse_expression(text, Limits::defaults()));
  // A bare word parses as a column reference but stands for text here: DEFAULT abc gives the
  // string abc. A qualified name such as t.abc does not qualify and is bound as an ordinary
  // expression, like everything else.
  if (const auto* column = parsed.ast.expr(parsed.root).as<Expr::Column>();
      column != nullptr && !column->table && !column->database) {
    return BoundExpr{BoundExpr::Text{std::string(parsed.ast.text(column->column))}};
  }
  return bind_schema_expr(text);
}

// Has three successful outcomes: no value when the column is out of range or not generated, a NULL
// expression when it is generated but has no stored text, and otherwise the bound expression.
// Callers must test the optional before using it.
ParseResult<std::optional<BoundExpr>> Binding::bind_generation(const std::vector<ColumnInfo>& columns,
                                                               ColumnNumber column) {
  if (column >= columns.size() || !columns[column].generated) return std::optional<BoundExpr>();
  const ColumnInfo& info = columns[column];
  if (!info.generated_sql) return std::optional<BoundExpr>(BoundExpr{BoundExpr::Null{}});
  QV_TRY(auto bound, bind_schema_expr(*info.generated_sql));
  return std::optional<BoundExpr>(std::move(bound));
}

// The result is sparse: indexes with neither a WHERE nor an expression key are left out, and
// position says which index an entry belongs to. If only the third of three indexes is partial,
// there is one entry with position 2.
ParseResult<std::vector<BoundIndexExprs>> Binding::bind_index_exprs(const TableInfo& table) {
  std::vector<BoundIndexExprs> out;
  for (std::size_t position = 0; position < table.indexes.size(); ++position) {
    const IndexInfo& index = table.indexes[position];
    const bool has_expression = std::any_of(index.columns.begin(), index.columns.end(),
                                            [](const IndexColumnInfo& key) { return key.expr_sql.has_value(); });
    if (!index.partial_sql && !has_expression) continue;
    BoundIndexExprs bound;
    bound.position = position;
    if (index.partial_sql) {
      QV_TRY(auto predicate, bind_schema_expr(*index.partial_sql));
      bound.predicate = box(std::move(predicate));
    }
    for (const IndexColumnInfo& key : index.columns) {
      const std::optional<std::string> text = key.computed_text(table);
      if (!text) {
        // An empty entry holds the place of a key with nothing to compute, so that entry n of keys
        // always belongs to column n of the index.
        bound.keys.emplace_back();
        continue;
      }
      QV_TRY(auto expr, bind_schema_expr(*text));
      bound.keys.push_back(box(std::move(expr)));
    }
    out.push_back(std::move(bound));
  }
  return out;
}

ParseResult<std::vector<ColumnBoundExpr>> Binding::bind_not_null_defaults(const TableInfo& table) {
  std::vector<ColumnBoundExpr> out;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const ColumnInfo& column = table.columns[c];
    // A default matters here only if the column is NOT NULL, is not the rowid alias, and has
    // default text that is not empty. The column number is stored beside each value because
    // skipped columns leave gaps.
    if (!column.not_null || table.rowid_alias == c || !column.default_sql || column.default_sql->empty()) continue;
    QV_TRY(auto value, bind_default(*column.default_sql));
    out.emplace_back(std::move(value), static_cast<std::uint16_t>(c));
  }
  return out;
}

ParseResult<std::vector<ColumnBoundExpr>> Binding::bind_virtual_generated_checks(const TableInfo& table) {
  std::vector<ColumnBoundExpr> out;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const ColumnInfo& column = table.columns[c];
    // Selects virtual columns that are NOT NULL, and in a STRICT table all virtual columns, since
    // their type needs checking as well.
    if (!column.generated || column.stored || !(column.not_null || table.strict)) continue;
    // Binds a read of the column by name instead of its generation text. The name is quoted so
    // that one such as "a b" still parses as a single identifier.
    QV_TRY(auto value, bind_schema_expr(catalog_view::quoted_name(column.name)));
    out.emplace_back(std::move(value), static_cast<std::uint16_t>(c));
  }
  return out;
}

// Gathers the expressions an UPDATE must evaluate for the table. The first one that fails to bind
// ends the work, and its error is returned in place of the partly filled result.
ParseResult<BoundWriteDeclarations> Binding::bind_update_declarations(const TableInfo& table) {
  BoundWriteDeclarations out;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const ColumnInfo& column = table.columns[c];
    // Only stored generated columns get an assignment; virtual ones have no stored value to write
    // and are covered by virtual_generated below.
    if (!column.generated || !column.stored) continue;
    QV_TRY(auto value, bind_generation(table.columns, static_cast<ColumnNumber>(c)));
    if (!value) continue;
    out.stored_generated.push_back(BoundAssignment{std::move(*value), static_cast<std::uint16_t>(c), false});
  }
  QV_TRY(out.checks, bind_checks(table.checks));
  QV_TRY(out.not_null_defaults, bind_not_null_defaults(table));
  QV_TRY(out.index_exprs, bind_index_exprs(table));
  QV_TRY(out.virtual_generated, bind_virtual_generated_checks(table));
  return out;
}

}  // namespace qv::sql
