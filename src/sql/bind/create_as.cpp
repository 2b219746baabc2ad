// CREATE TABLE ... AS SELECT, which binds its query and writes the CREATE
// TABLE text the new table is stored under, and CREATE VIRTUAL TABLE, which
// checks the name and passes the module and its arguments on.
#include "sql/bind/binding.h"
#include "sql/bound/column_names.h"
#include "sql/bind/schema_text.h"

namespace qv::sql {
namespace {

ParseError message(std::string text) { return ParseError::message(std::move(text), Span{}); }

// Clamps at UINT64_MAX instead of wrapping, so a huge estimate cannot come out small and select
// the one-line layout.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A name's length with room for quoting it: each double quote counts twice.
std::uint64_t quoted_length(std::string_view name) {
  std::uint64_t length = name.size();
  for (char c : name) {
    if (c == '"') length = saturating_add(length, 1);
  }
  return saturating_add(length, 2);
}

// Each word carries its own leading space, so a Blob column, which has no word, is written as the
// bare name with nothing after it.
std::string_view type_word(Affinity affinity) {
  switch (affinity) {
    case Affinity::Blob: return "";
    case Affinity::Text: return " TEXT";
    case Affinity::Numeric:
    case Affinity::FlexNum: return " NUM";
    case Affinity::Integer: return " INT";
    case Affinity::Real: return " REAL";
  }
  return "";
}

}  // namespace

std::string Binding::create_table_as_text(std::string_view table, const std::vector<BoundResultColumn>& columns,
                                 const std::vector<std::string>& names) {
  // Chooses the layout from estimated lengths, adding 5 per column beyond its quoted name. Table t
  // with five one-letter columns gives 3 + 5 * 8 = 43 and stays on one line; a sixth makes 51 and
  // puts each column on its own line.
  std::uint64_t estimate = quoted_length(table);
  for (const std::string& name : names) estimate = saturating_add(estimate, saturating_add(quoted_length(name), 5));
  const bool one_line = estimate < 50;
  const std::string_view open = one_line ? "" : "\n  ";
  const std::string_view separator = one_line ? "," : ",\n  ";
  const std::string_view close = one_line ? ")" : "\n)";

  std::string out = "CREATE TABLE " + schema_text::quote_identifier(table) + "(";
  out += open;
  for (std::size_t i = 0; i < columns.size() && i < names.size(); ++i) {
    if (i > 0) out += separator;
    const BoundResultColumn& column = columns[i];
    const std::optional<Affinity> from_expr = column.expr.affinity();
    // A declared type decides the affinity when there is one, and otherwise the expression's
    // affinity does. With neither, for_column() is asked about the empty type.
    const Affinity affinity =
        !column.declared_type.empty() || !from_expr ? affinity::for_column(column.declared_type) : *from_expr;
    out += schema_text::quote_identifier(names[i]);
    out += type_word(affinity);
  }
  out += close;
  return out;
}

// Shared by both statements below. A name that is taken fails unless IF NOT EXISTS was written, in
// which case the result has exists set and binding carries on.
ParseResult<Binding::NewTableName> Binding::claim_table_name(bool temporary, std::optional<NameId> schema,
                                                          NameId name, bool if_not_exists) {
  QV_TRY(auto temp_database, resolve_create_database(temporary, schema, false));
  NewTableName out;
  if (temp_database) {
    out.database = *temp_database;
  } else {
    QV_TRY(out.database, resolve_database(schema));
  }
  out.written = name_text(name);
  const std::string_view folded = ast().folded(name);
  // Checked before the catalog lookup, so IF NOT EXISTS does not excuse a reserved name.
  if (is_reserved_name(folded)) return parse_fail(reserved_name_error(out.written));
  out.database_name = std::string(catalog().database_name(out.database));
  if (catalog().find_table(out.database_name, folded) != nullptr) {
    // The name is known to be taken here; ensure_name_is_free() is called for the error it builds.
    if (!if_not_exists) return parse_fail(ensure_name_is_free(out.database_name, folded, name));
    out.exists = true;
  } else {
    // Indexes are checked only when no table has the name, so a clash with a table is reported
    // first.
    QV_TRY_VOID(ensure_index_name_is_free(catalog(), out.database_name, folded, out.written));
  }
  return out;
}

ParseResult<BoundDirective> Binding::bind_create_table_as(const ParsedStatement::CreateTable& create, SelectId query) {
  // The name is claimed before the query is bound, so if both are bad the error about the name is
  // the one reported.
  QV_TRY(auto claimed, claim_table_name(create.temporary, create.database, create.name, create.if_not_exists));
  const Span span = query.index < ast().selects().size() ? ast().select(query).span : Span{};
  // The span is used below to cut the query out of the statement text. An inverted span would
  // underflow the length, and one starting past the end would make substr() throw.
  if (span.start > span.end || span.end > sql.size()) {
    return parse_fail(ParseError::message("the query could not be read", span));
  }
  QV_TRY(auto select, bind_select(query));
  std::vector<std::string> raw;
  raw.reserve(select.columns.size());
  for (const BoundResultColumn& column : select.columns) raw.push_back(column.name);
  // Names are made unique first because two result columns may share one, as in SELECT a, a, while
  // a table's column names must differ.
  const std::vector<std::string> names = column_names::unique_column_names(raw);
  if (names.empty()) return parse_fail(message("a table must have at least one column"));

  // Comes after the last check, so a statement refused above returns before this call.
  schema_cookie_of(claimed.database);
  BoundDirective::CreateTableAs out;
  out.name = claimed.written;
  out.create_sql = create_table_as_text(claimed.written, select.columns, names);
  // The query is passed on as its source text, not as the bound tree; the bound form served to
  // find the column names and types.
  out.select_sql = lossy_utf8(std::string_view(sql).substr(span.start, span.end - span.start));
  out.database = claimed.database;
  out.if_not_exists = create.if_not_exists;
  out.exists = claimed.exists;
  return BoundDirective{std::move(out)};
}

ParseResult<BoundDirective> Binding::bind_create_virtual_table(const ParsedStatement::CreateVirtualTable& create) {
  // There is no TEMP form; no schema cookie is recorded.
  QV_TRY(auto claimed, claim_table_name(false, create.database, create.name, create.if_not_exists));
  BoundDirective::CreateVirtualTable out;
  out.name = claimed.written;
  out.module = name_text(create.module);
  out.arguments = create.arguments;
  out.database = claimed.database;
  out.name_offset = name_offset(create.database, create.name);
  out.if_not_exists = create.if_not_exists;
  out.exists = claimed.exists;
  return BoundDirective{std::move(out)};
}

}  // namespace qv::sql
