// CREATE INDEX, also USING a vector index module with its WITH settings.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "sql/bind/binding.h"

namespace qv::sql {
namespace {

ParseError message(std::string text) { return ParseError::message(std::move(text), Span{}); }

// Accepted setting names and their canonical keys; both vector modules read them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kSettings = {{
    {"m", "m"},
    {"ef_construction", "ef_construction"},
    {"ef_search", "ef_search"},
    {"mode", "mode"},
    {"metric", "metric"},
    {"distance", "metric"},
    {"threads", "threads"},
    {"compact", "compact"},
    {"lists", "lists"},
    {"probes", "probes"},
}};

// The range from tab to carriage return also covers line feed, vertical tab and form feed. Testing
// characters directly keeps the result independent of the locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

// Splits at the first '=', so a later one stays in the value. The name is folded and mapped to its
// canonical key: DISTANCE = 'x' gives key metric and value x. Values themselves are not checked
// here.
ParseResult<IndexSetting> parse_setting(std::string_view item) {
  const std::size_t equals = item.find('=');
  if (equals == std::string_view::npos) {
    return parse_fail(message("index setting " + lossy_utf8(trim(item)) + " is not name = value"));
  }
  const std::string name = fold_name(trim(item.substr(0, equals)));
  const auto known = std::find_if(kSettings.begin(), kSettings.end(), [&](const auto& s) { return s.first == name; });
  if (known == kSettings.end()) return parse_fail(message("no such index setting: " + lossy_utf8(name)));
  // Trimming comes before the quotes are removed, so spaces around the quotes go while spaces
  // inside them are kept.
  std::string_view value = trim(item.substr(equals + 1));
  while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
  return IndexSetting{std::string(known->second), lossy_utf8(value)};
}

}  // namespace

// Turns each term into either a column position or the text of an expression, keeping the order of
// the terms. Only an unqualified column, bare or under one COLLATE, counts as a column.
ParseResult<std::vector<IndexKeyColumn>> Binding::bind_index_key_columns(const TableInfo& table,
                                                                         const std::vector<IndexedColumn>& terms) const {
  std::vector<IndexKeyColumn> keys;
  keys.reserve(terms.size());
  for (const IndexedColumn& term : terms) {
    IndexKeyColumn key;
    key.descending = term.order == SortOrder::Descending;
    std::optional<NameId> collation = term.collation;
    std::optional<NameId> column;
    if (term.expr.index < ast_->exprs().size()) {
      const Expr* expr = &ast_->expr(term.expr);
      // Holds the name from a COLLATE wrapped around the column. It is used only if the inner
      // expression proves to be a column and the term has no collation of its own.
      std::optional<NameId> looked_through;
      if (const auto* collate = expr->as<Expr::Collate>(); collate && collate->operand.index < ast_->exprs().size()) {
        looked_through = collate->collation;
        expr = &ast_->expr(collate->operand);
      }
      if (const auto* ref = expr->as<Expr::Column>(); ref && !ref->table && !ref->database) {
        column = ref->column;
        if (!collation) collation = looked_through;
      }
    }
    if (column) {
      const auto position = table.column_position(ast_->folded(*column));
      if (!position) return parse_fail(message("no such column: " + name_text(*column)));
      key.column = *position;
      // The order of choice is the term's collation, then the looked-through COLLATE, then the
      // collation the table declares for the column. For a column declared NOCASE, a plain (a)
      // keeps nocase while (a COLLATE rtrim) gives rtrim.
      key.collation = collation ? std::string(ast_->folded(*collation)) : table.columns[*position].collation;
    } else {
      key.collation = collation ? std::string(ast_->folded(*collation)) : std::string("binary");
      const Span span = ast_->expr_span(term.expr);
      std::string text;
      // The bounds test keeps substr() within the statement; a span that fails it leaves the text
      // empty.
      if (span.start <= span.end && span.end <= sql.size()) text = lossy_utf8(std::string_view(sql).substr(span.start, span.end - span.start));
      key.expr_sql = std::move(text);
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

ParseResult<BoundDirective> Binding::bind_create_index(const ParsedStatement::CreateIndex& create) {
  // Runs before any name is resolved, so NULLS FIRST or NULLS LAST is refused even if the table
  // does not exist.
  for (const IndexedColumn& term : create.columns) {
    if (term.nulls) {
      return parse_fail(message(std::string("unsupported use of NULLS ") +
                                (*term.nulls == NullsOrder::First ? "FIRST" : "LAST")));
    }
  }

  std::optional<std::string> module;
  std::vector<IndexSetting> settings;
  // Settings are parsed only once a module is accepted, and are kept in the order written. Without
  // USING, a non-empty settings list is an error rather than being ignored.
  if (create.using_method) {
    const std::string folded(ast_->folded(*create.using_method));
    if (folded != "ivfflat" && folded != "quorvandel_hnsw") {
      return parse_fail(
          ParseError::unsupported("an index USING a module other than quorvandel_hnsw or ivfflat", Span{}));
    }
    module = folded;
    for (const std::string& item : create.settings) {
      QV_TRY(auto setting, parse_setting(item));
      settings.push_back(std::move(setting));
    }
  } else if (!create.settings.empty()) {
    return parse_fail(ParseError::unsupported("WITH ( ... ) on an index that is not USING a module", Span{}));
  }

  const std::string table_folded(ast_->folded(create.table));
  std::uint64_t database = 0;
  const TableInfo* table = nullptr;
  // With a schema name, only that database is searched. Without one the lookup is given no
  // database, and the index goes into whichever database the found table belongs to.
  if (create.database) {
    QV_TRY(database, resolve_database(create.database));
    table = catalog_->find_table(catalog_->database_name(database), table_folded);
  } else {
    table = catalog_->find_table(std::nullopt, table_folded);
    if (table != nullptr) database = table->database;
  }
  // The lookup has already failed; resolve_index_table() supplies the error. For an unqualified
  // name, database is still 0 here.
  if (table == nullptr) return parse_fail(resolve_index_table(database, create.table));
  const std::string database_name(catalog_->database_name(database));

  if (table->kind == TableKind::View) return parse_fail(message("views may not be indexed"));
  if (is_reserved_name(table->folded)) return parse_fail(message("table " + table->name + " may not be indexed"));
  const std::string written = name_text(create.name);
  const std::string folded(ast_->folded(create.name));
  if (is_reserved_name(folded)) return parse_fail(reserved_name_error(written));
  // A vector index is listed as an index of its table and is a virtual table
  // of the same name: it is the index that exists.
  const std::optional<IndexRef> existing = catalog_->find_index(database_name, folded);
  // Without this exemption, repeating CREATE INDEX IF NOT EXISTS for a vector index would find the
  // virtual table of the same name and report a table clash, when the index simply exists already.
  const bool vector_index = existing && existing->index->origin == IndexOrigin::Module;
  if (!vector_index && catalog_->find_table(database_name, folded) != nullptr) {
    return parse_fail(message("there is already a table named " + written));
  }
  bool exists = false;
  if (existing) {
    if (!create.if_not_exists) return parse_fail(message("index " + written + " already exists"));
    // Binding goes on after this, so IF NOT EXISTS on an existing index still reports an unknown
    // column in its terms.
    exists = true;
  }
  // The expressions and the filter are checked against the table before the key list is built from
  // the same terms.
  QV_TRY_VOID(bind_index_expressions(*table, create.columns, create.filter));
  QV_TRY(auto columns, bind_index_key_columns(*table, create.columns));
  schema_cookie_of(database);

  BoundDirective::CreateIndex out;
  out.name = written;
  out.table = table->name;
  out.columns = std::move(columns);
  out.settings = std::move(settings);
  out.module = std::move(module);
  out.database = database;
  // The offset is taken from the index's own name and its qualifier, not from the table's.
  out.name_offset = name_offset(create.database, create.name);
  out.table_root = table->root;
  out.unique = create.unique;
  out.if_not_exists = create.if_not_exists;
  out.exists = exists;
  return BoundDirective{std::move(out)};
}

}  // namespace qv::sql
