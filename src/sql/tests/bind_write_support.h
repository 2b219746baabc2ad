#pragma once
// Binding whole statements against a schema built from CREATE texts, for the
// UPDATE, DELETE, trigger and stored-expression tests.

#include <functional>
#include <string>
#include <utility>

#include "base/limits.h"
#include "catalog/testing/schema_fixture.h"
#include "sql/binder.h"
#include "sql/parser/frame.h"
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
                               const std::function<void(Binder&)>& setup = {}, const Limits& limits = Limits()) {
  auto parsed = parser::parse_next_statement(text, 0, Limits());
  if (!parsed) return {"parse error: " + parsed.error().message(), BoundStatement::empty()};
  Binder binder = Binder(catalog, parsed->ast, default_authorizer()).with_limits(limits);
  binder.sql = text;
  if (setup) setup(binder);
  auto bound = binder.bind_statement(parsed->statement);
  if (!bound) return {bound.error().message(), BoundStatement::empty()};
  return {{}, std::move(*bound)};
}

inline std::string error_of(const CatalogView& catalog, const std::string& text,
                            const std::function<void(Binder&)>& setup = {}) {
  return bind_write(catalog, text, setup).error;
}

inline void with_foreign_keys(Binder& binder) { binder.foreign_keys = true; }

}  // namespace qv::sql::testing
