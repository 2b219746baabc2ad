/*
 * Turns CREATE texts into a catalog, parses and binds one directive against it, and flattens the
 * outcome into a plain struct that tests can inspect. Parse errors, bind errors and statements
 * that are no directive all end up in the same error string, so ok() must hold before the
 * directive is used.
 */
#pragma once
// Binding directives against a schema made from CREATE texts: main and temp
// from one list, and optionally an attached database "aux" (position 2) from
// another.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "catalog/testing/schema_fixture.h"
#include "sql/bind/binding.h"
#include "sql/parser.h"

namespace qv::sql::testing {

inline CatalogSnapshot directive_catalog(const std::vector<std::string>& creates,
                                         const std::vector<std::string>& aux_creates = {}) {
  CatalogSnapshot base = qv::testing::catalog_from_sql(creates);
  std::vector<DatabaseCatalog> databases = base.databases();
  if (!aux_creates.empty()) {
    const CatalogSnapshot aux = qv::testing::catalog_from_sql(aux_creates);
    DatabaseCatalog attached;
    attached.name = "aux";
    attached.schema_cookie = 7;
    // Takes over just the first database of the second catalog.
    for (const TableHandle& table : aux.databases()[0].tables) {
      // Handles are shared pointers, so the table is copied before its database number is changed.
      auto moved = std::make_shared<TableInfo>(*table);
      // Must equal the index the attached entry gets below, after main at 0 and temp at 1.
      moved->database = 2;
      attached.tables.push_back(std::move(moved));
    }
    databases.push_back(std::move(attached));
  }
  return CatalogSnapshot(std::move(databases), {}, 1);
}

struct DirectiveBinding {
  std::string error;  // the message; empty on success
  ParseError::Kind error_kind = ParseError::Kind::Message;
  Span error_span;
  std::optional<BoundDirective> directive;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> cookies;
  bool ok() const { return error.empty(); }
};

inline DirectiveBinding bind_directive_text(const CatalogView& catalog, std::string_view text) {
  DirectiveBinding out;
  auto parsed = parser::parse_next_statement(text, 0, Limits());
  if (!parsed) {
    out.error = "parse error: " + parsed.error().message();
    return out;
  }
  Binding binder(catalog, parsed->ast, default_authorizer());
  binder.sql = std::string(text);
  auto bound = binder.bind_statement(parsed->statement);
  // Read before the error check, so a failed bind still reports its cookies.
  out.cookies = binder.lists.schema_cookies;
  if (!bound) {
    out.error = bound.error().message();
    out.error_kind = bound.error().kind();
    out.error_span = bound.error().span();
    return out;
  }
  if (const BoundDirective* directive = bound->directive()) {
    // Copied out, because the binder and the parsed tree end with this function.
    out.directive = *directive;
  } else {
    out.error = "not a directive";
  }
  return out;
}

// The payload of one variant; fails the test when the directive is another.
template <class T>
const T& payload(const DirectiveBinding& binding) {
  // Static, so that the returned reference stays valid when the variant does not match.
  static const T empty{};
  const T* found = binding.directive ? binding.directive->as<T>() : nullptr;
  EXPECT_NE(found, nullptr) << "another directive or none: " << binding.error;
  return found != nullptr ? *found : empty;
}

}  // namespace qv::sql::testing
