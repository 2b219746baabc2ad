#pragma once
// Binding whole statements against a schema built from CREATE texts, for the
// UPDATE, DELETE, trigger and stored-expression tests.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "catalog/testing/schema_fixture.h"
#include "sql/binder.h"
#include "sql/parser.h"
#include "sql/plan/foreign_key_plan.h"
#include "sql/testing/render_bound.h"

namespace qv::sql::testing {

struct WriteBinding {
  std::string error;  // the rendered message; empty on success
  BoundStatement statement;
  bool ok() const { return error.empty(); }
  const BoundUpdate& update() const { return *statement.update(); }
  const BoundDelete& del() const { return *statement.del(); }
  const BoundInsert& insert() const { return *statement.insert(); }
  const BoundSelect& select() const { return *statement.select(); }
};

// Parses and binds one statement; `setup` adjusts the binder's settings first.
inline WriteBinding bind_write(const CatalogView& catalog, const std::string& text,
                               const std::function<void(Binding&)>& setup = {}, const Limits& limits = Limits()) {
  auto parsed = parser::parse_next_statement(text, 0, Limits());
  if (!parsed) return {"parse error: " + parsed.error().message(), BoundStatement::empty()};
  Binder binder = Binder(catalog, parsed->ast, default_authorizer()).with_limits(limits);
  binder.sql = text;
  if (setup) setup(binder.binding());
  auto bound = binder.bind_statement(parsed->statement);
  if (!bound) return {bound.error().message(), BoundStatement::empty()};
  return {{}, std::move(*bound)};
}

inline std::string error_of(const CatalogView& catalog, const std::string& text,
                            const std::function<void(Binding&)>& setup = {}) {
  return bind_write(catalog, text, setup).error;
}

inline void with_foreign_keys(Binding& binder) { binder.foreign_keys = true; }

// Database main of `snapshot` with its foreign keys planned into enforcement
// triggers (plus an empty temp).
inline StaticCatalog with_planned_foreign_keys(const CatalogView& snapshot) {
  std::vector<TableInfo> tables;
  for (const TableInfo* table : snapshot.tables_of(0)) tables.push_back(*table);
  foreign_key::plan_schema(tables, "main", Limits());
  StaticCatalog out = StaticCatalog::empty().with_database("temp", 0);
  for (TableInfo& table : tables) out = std::move(out).with_table(std::move(table));
  return out;
}

}  // namespace qv::sql::testing
