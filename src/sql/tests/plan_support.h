#pragma once
// Planning SELECT texts for tests: a schema from CREATE texts (statistics and
// vector indexes set on the descriptions before they are shared), then
// SQL -> parse -> bind -> correlated-IN lowering -> plan, and the plan's
// EXPLAIN QUERY PLAN lines as indented text.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.h"
#include "catalog/testing/schema_fixture.h"
#include "sql/binder.h"
#include "sql/bound/catalog_view.h"
#include "sql/parser.h"
#include "sql/plan/physical_plan.h"
#include "sql/plan/select_plan.h"
#include "sql/rewrite/correlated_in.h"

namespace qv::sql::testing {

// The tables of the CREATE texts, each passed through `adjust` before it is shared.
inline StaticCatalog plan_catalog(const std::vector<std::string>& creates,
                                  const std::function<void(TableInfo&)>& adjust = {}) {
  const CatalogSnapshot snapshot = qv::testing::catalog_from_sql(creates);
  StaticCatalog catalog = StaticCatalog::empty().with_database("temp");
  for (const TableInfo* table : snapshot.every_table()) {
    TableInfo copy = *table;
    if (adjust) adjust(copy);
    catalog = std::move(catalog).with_table(std::move(copy));
  }
  return catalog;
}

// A vector index of `metric` on column `column`, owned by a module.
inline IndexInfo vector_index(std::string name, ColumnNumber column, IndexMetric metric, std::uint32_t root) {
  IndexInfo index;
  index.folded = fold_name(name);
  index.name = std::move(name);
  index.root = root;
  index.origin = IndexOrigin::Module;
  index.metric = metric;
  IndexColumnInfo key;
  key.column = column;
  index.columns.push_back(key);
  return index;
}

struct Planned {
  std::string error;  // empty when the text planned
  PhysicalPlan plan;
  bool ok() const { return error.empty(); }
};

// The bound statement of one text, EXPLAIN unwrapped, with correlated IN lowered.
inline std::optional<BoundStatement> bind_text(const CatalogView& catalog, std::string_view sql, std::string& error) {
  auto parsed = parser::parse_next_statement(sql, 0, Limits());
  if (!parsed) {
    error = "parse: " + parsed.error().message();
    return std::nullopt;
  }
  const ParsedStatement* statement = &parsed->statement;
  if (const auto* explain = statement->as<ParsedStatement::Explain>()) statement = explain->inner.get();
  Binder binder(catalog, parsed->ast, default_authorizer());
  binder.sql = std::string(sql);
  auto bound = binder.bind_statement(*statement);
  if (!bound) {
    error = "bind: " + bound.error().message();
    return std::nullopt;
  }
  correlated_in::lower(*bound);
  return std::move(*bound);
}

inline Planned plan_text(const CatalogView& catalog, std::string_view sql, Levers levers = {}) {
  Planned out;
  auto bound = bind_text(catalog, sql, out.error);
  if (!bound) return out;
  const BoundSelect* select = bound->select();
  if (select == nullptr) {
    out.error = "not a select";
    return out;
  }
  out.plan = plan::plan_select_with(*select, levers);
  return out;
}

// The EXPLAIN QUERY PLAN lines, two spaces of indent per depth, joined by "\n".
inline std::string explain_text(const std::vector<ExplainLine>& lines) {
  std::string out;
  for (const ExplainLine& line : lines) {
    if (!out.empty()) out += "\n";
    out += std::string(2 * line.depth, ' ') + line.text;
  }
  return out;
}

inline std::string explain(const CatalogView& catalog, std::string_view sql, Levers levers = {}) {
  Planned planned = plan_text(catalog, sql, levers);
  if (!planned.ok()) return planned.error;
  return explain_text(planned.plan.describe_tree());
}

}  // namespace qv::sql::testing
