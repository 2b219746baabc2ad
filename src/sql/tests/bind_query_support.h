#pragma once
// Binding whole SELECT statements against the fixed test schema, with views,
// an attached database and a table-valued function added:
//
//   main.v1 = SELECT a, b FROM t1 WHERE a > 0
//   main.vcols(p, q) = SELECT a, b FROM t1
//   main.vbad(p) = SELECT a, b FROM t1            (declares too few columns)
//   aux.ta(a, w)        aux.va = SELECT * FROM missing
//   temp.vt = SELECT * FROM missing
//   series(value, start HIDDEN, stop HIDDEN)      eponymous virtual table

#include <string>
#include <string_view>

#include "base/limits.h"
#include "sql/bind/binding.h"
#include "sql/bound/catalog_view.h"
#include "sql/parser.h"
#include "sql/testing/static_catalog.h"

namespace qv::sql::testing {

inline TableInfo view_named(std::string_view name, std::string_view create, std::uint64_t database = 0) {
  auto parsed = parser::parse_next_statement(create, 0, Limits());
  TableInfo info = table(name, {}, database);
  info.kind = TableKind::View;
  info.root = 0;
  info.create_sql = std::string(create);
  if (!parsed) return info;
  const auto* view = parsed->statement.as<ParsedStatement::CreateView>();
  ViewBody body;
  body.select = view->select;
  for (NameId column : view->columns) body.columns.emplace_back(parsed->ast.text(column));
  body.ast = std::move(parsed->ast);
  info.view = std::move(body);
  return info;
}

inline StaticCatalog query_catalog() {
  auto start = column("start");
  start.hidden = true;
  auto stop = column("stop");
  stop.hidden = true;
  TableInfo series = TableInfo::eponymous("series", {column("value"), start, stop}, ModuleRef{"series", "series", {}},
                                          false);
  return testing::fixture_catalog()
      .with_database("aux")
      .with_table(view_named("v1", "CREATE VIEW v1 AS SELECT a, b FROM t1 WHERE a > 0"))
      .with_table(view_named("vcols", "CREATE VIEW vcols(p, q) AS SELECT a, b FROM t1"))
      .with_table(view_named("vbad", "CREATE VIEW vbad(p) AS SELECT a, b FROM t1"))
      .with_table(table("ta", {column("a"), column("w")}, 2))
      .with_table(view_named("va", "CREATE VIEW va AS SELECT * FROM missing", 2))
      .with_table(view_named("vt", "CREATE VIEW vt AS SELECT * FROM missing", 1))
      .with_eponymous(std::move(series));
}

struct QueryBinding {
  std::string error;
  BoundSelect select;
  bool ok() const { return error.empty(); }
};

inline QueryBinding bind_query_text(const CatalogView& catalog, std::string_view text, Authorizer& authorizer) {
  auto parsed = parser::parse_next_statement(text, 0, Limits());
  if (!parsed) return {"parse error: " + parsed.error().message(), {}};
  const auto* select = parsed->statement.as<ParsedStatement::Select>();
  if (select == nullptr) return {"not a select", {}};
  Binding binder(catalog, parsed->ast, authorizer);
  binder.sql = std::string(text);
  auto bound = binder.bind_select(select->select);
  if (!bound) return {"error: " + bound.error().message(), {}};
  return {{}, std::move(*bound)};
}

inline QueryBinding bind_query_text(const CatalogView& catalog, std::string_view text) {
  return bind_query_text(catalog, text, default_authorizer());
}

inline std::string column_names_of(const BoundSelect& select) {
  std::string out;
  for (const auto& column : select.columns) {
    if (!out.empty()) out += ",";
    out += column.name;
  }
  return out;
}

inline std::string names_or_error(const CatalogView& catalog, std::string_view text) {
  QueryBinding b = bind_query_text(catalog, text);
  return b.ok() ? column_names_of(b.select) : b.error;
}

}  // namespace qv::sql::testing
