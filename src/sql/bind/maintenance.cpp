// VACUUM, ANALYZE and REINDEX: the database they work on and, for ANALYZE
// and REINDEX, what their optional target names.
#include "sql/bind/binding.h"
#include "sql/bind/schema_text.h"

namespace qv::sql {
namespace {

// The collation an index key compares under: its own COLLATE, else its
// column's, else BINARY.
std::optional<Collation> key_collation(const TableInfo& table, const IndexColumnInfo& key) {
  // A name that `Collation::from_name` does not know gives an empty result here, not BINARY, so
  // such a key matches no collation in `index_uses`.
  if (!key.collation.empty()) return Collation::from_name(key.collation);
  // A key without a column, or with a position outside the table, skips this step and falls
  // through to BINARY.
  if (key.column && *key.column < table.columns.size() && !table.columns[*key.column].collation.empty()) {
    return Collation::from_name(table.columns[*key.column].collation);
  }
  return Collation(Collation::Binary);
}

// One matching key is enough, wherever it stands in the index, because the order of the index
// depends on every key it has.
bool index_uses(const TableInfo& table, const IndexInfo& index, Collation collation) {
  for (const IndexColumnInfo& key : index.columns) {
    if (key_collation(table, key) == collation) return true;
  }
  return false;
}

}  // namespace

ParseResult<BoundDirective> Binding::bind_vacuum(const ParsedStatement::Vacuum& vacuum) {
  BoundDirective::Vacuum out;
  if (vacuum.into) {
    // The id is compared with the size of the expression list before it is looked up; an id out of
    // range is handled like an expression that is not a literal.
    const Expr* into = vacuum.into->index < ast().exprs().size() ? &ast().expr(*vacuum.into) : nullptr;
    const auto* literal = into ? into->as<Literal>() : nullptr;
    if (literal != nullptr && literal->kind == Literal::Kind::String) {
      out.into_literal = lossy_utf8(literal->bytes);
    } else {
      // Anything but a string literal is kept as the SQL text it was written with, so `INTO
      // 'copy.db'` fills `into_literal` while `INTO ?1` fills `into_text` with `?1`. The span is
      // checked first because `substr` throws when its start lies past the end.
      const Span span = ast().expr_span(*vacuum.into);
      if (span.start > span.end || span.end > sql.size()) {
        return parse_fail(ParseError::message("the file name could not be read", span));
      }
      out.into_text = lossy_utf8(std::string_view(sql).substr(span.start, span.end - span.start));
    }
  }
  QV_TRY(out.database, resolve_database(vacuum.database));
  schema_cookie_of(out.database);
  return BoundDirective{std::move(out)};
}

ParseResult<BoundDirective> Binding::bind_analyze(const ParsedStatement::Analyze& analyze) {
  BoundDirective::Analyze out;
  if (!analyze.database && !analyze.name) {
    // Without a target, every database but temp has its schema cookie requested. If the catalog
    // has no temp database the optional is empty, equals no index, and nothing is skipped.
    const auto temp = catalog().database_index("temp");
    for (std::uint64_t database = 0; database < catalog().database_count(); ++database) {
      if (database != temp) schema_cookie_of(database);
    }
    out.all_databases = true;
    return BoundDirective{std::move(out)};
  }
  std::optional<std::string> database_name;
  if (analyze.database) {
    QV_TRY(auto position, resolve_database(analyze.database));
    // The resolved position is turned back into the catalog's own name, which the index and table
    // lookups below take as their filter.
    database_name = std::string(catalog().database_name(position));
  } else if (const auto position = catalog().database_index(ast().folded(*analyze.name))) {
    // A single name is tried as a database first, so with a table called `main`, `ANALYZE main`
    // still means the database. A qualified name never reaches this branch.
    out.database = *position;
    schema_cookie_of(*position);
    return BoundDirective{std::move(out)};
  }
  const std::string_view folded = ast().folded(*analyze.name);
  // An index is tried before a table, the reverse of `bind_reindex`. The database recorded is the
  // one where the target was found, which matters when no qualifier was written.
  if (auto index = catalog().find_index(database_name, folded)) {
    out.target = index->index->name;
    out.database = index->table->database;
  } else if (const TableInfo* table = catalog().find_table(database_name, folded)) {
    out.target = table->name;
    out.database = table->database;
  } else {
    return parse_fail(ParseError::message("no such table: " + name_text(*analyze.name), Span{}));
  }
  schema_cookie_of(out.database);
  return BoundDirective{std::move(out)};
}

ParseResult<BoundDirective> Binding::bind_reindex(const ParsedStatement::Reindex& reindex) {
  BoundDirective::Reindex out;
  QV_TRY(out.database, resolve_database(reindex.database));
  schema_cookie_of(out.database);
  std::optional<std::string> database_name;
  if (reindex.database) database_name = std::string(catalog().database_name(out.database));
  // The qualifier narrows the tables to its database. Without one, both a bare REINDEX and a
  // collation target cover the tables of every database.
  const std::vector<const TableInfo*> tables =
      reindex.database ? catalog().tables_of(out.database) : catalog().every_table();

  if (!reindex.name) {
    for (const TableInfo* table : tables) {
      for (const IndexInfo& index : table->indexes) out.indexes.push_back(index.name);
    }
    return BoundDirective{std::move(out)};
  }
  const std::string_view folded = ast().folded(*reindex.name);
  // The name is tried as a table, then an index, then a collation, so a table called `nocase`
  // hides the collation of that name.
  if (const TableInfo* table = catalog().find_table(database_name, folded)) {
    for (const IndexInfo& index : table->indexes) out.indexes.push_back(index.name);
  } else if (auto index = catalog().find_index(database_name, folded)) {
    out.indexes.push_back(index->index->name);
  } else if (const auto collation = Collation::from_name(ast().text(*reindex.name))) {
    // A known collation that no index uses is not an error; the directive then has an empty index
    // list.
    for (const TableInfo* table : tables) {
      for (const IndexInfo& index : table->indexes) {
        if (index_uses(*table, index, *collation)) out.indexes.push_back(index.name);
      }
    }
  } else {
    return parse_fail(schema_text::reindex_target_error());
  }
  return BoundDirective{std::move(out)};
}

}  // namespace qv::sql
