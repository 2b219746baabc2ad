#pragma once
// Binding a SELECT over the query catalog (plus a virtual table "docs" with
// the hidden column "docs") and rendering its first result column and the
// aggregates of its level, for the call and aggregate tests.

#include <string>
#include <string_view>
#include <vector>

#include "sql/bind/binding.h"
#include "sql/testing/render_bound.h"
#include "sql/tests/bind_query_support.h"

namespace qv::sql::testing {

inline StaticCatalog call_catalog() {
  auto hidden = column("docs");
  hidden.hidden = true;
  TableInfo docs = TableInfo::eponymous("docs", {column("body"), hidden}, ModuleRef{"fts", "fts", {}}, false);
  return query_catalog().with_eponymous(std::move(docs));
}

struct CallOptions {
  std::vector<ExternalFunction> external;
  bool in_schema = false;
  bool trusted_schema = true;
};

inline std::string render_aggregate(const BoundAggregate& a) {
  std::string out = "[" + std::to_string(static_cast<int>(a.func));
  if (a.external) out += " " + *a.external;
  if (a.distinct) out += " distinct";
  if (a.star) out += " star";
  for (const BoundExpr& argument : a.arguments) out += " " + render_bound(argument);
  if (a.filter) out += " filter " + render_bound(*a.filter);
  for (const BoundOrderTerm& term : a.order_by) out += " order " + render_bound(term.expr);
  return out + "]";
}

// The bound select, or the error as "error: <message>".
inline QueryBinding bind_with(const CatalogView& catalog, std::string_view text, const CallOptions& options = {}) {
  auto parsed = parser::parse_next_statement(text, 0, Limits());
  if (!parsed) return {"parse error: " + parsed.error().message(), {}};
  const auto* select = parsed->statement.as<ParsedStatement::Select>();
  if (select == nullptr) return {"not a select", {}};
  Binding binder(catalog, parsed->ast, default_authorizer());
  binder.sql = std::string(text);
  binder.external_functions = options.external;
  binder.in_schema = options.in_schema;
  binder.trusted_schema = options.trusted_schema;
  auto bound = binder.bind_select(select->select);
  if (!bound) return {"error: " + bound.error().message(), {}};
  return {{}, std::move(*bound)};
}

// The first result column's expression, then " | " and each aggregate.
inline std::string first_column(const CatalogView& catalog, std::string_view text, const CallOptions& options = {}) {
  QueryBinding b = bind_with(catalog, text, options);
  if (!b.ok()) return b.error;
  if (b.select.columns.empty()) return "no columns";
  std::string out = render_bound(b.select.columns.front().expr);
  for (const BoundAggregate& a : b.select.aggregates) out += " | " + render_aggregate(a);
  return out;
}

}  // namespace qv::sql::testing
