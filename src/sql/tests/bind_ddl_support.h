#pragma once
// Binding one DDL statement text against a catalog: the bound directive, or
// the error's message (and whether it was an unsupported construct).

#include <string>
#include <string_view>

#include "base/limits.h"
#include "sql/bind/binding.h"
#include "sql/bound/catalog_view.h"
#include "sql/parser.h"

namespace qv::sql::testing {

struct DdlBinding {
  std::string error;     // the message; empty on success
  bool unsupported = false;
  Span span;
  std::optional<BoundDirective> directive;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> cookies;
  bool ok() const { return directive.has_value(); }
};

inline DdlBinding bind_ddl(const CatalogView& catalog, std::string_view text) {
  auto parsed = parser::parse_next_statement(text, 0, Limits());
  if (!parsed) return {parsed.error().message(), false, parsed.error().span(), {}, {}};
  Binding binder(catalog, parsed->ast, default_authorizer());
  binder.sql = std::string(text);
  auto bound = binder.bind_statement(parsed->statement);
  DdlBinding out;
  for (const auto& entry : binder.lists.schema_cookies) out.cookies.emplace_back(entry.first, entry.second);
  if (!bound) {
    out.error = bound.error().message();
    out.unsupported = bound.error().message().starts_with("unsupported: ");
    out.span = bound.error().span();
    return out;
  }
  if (const BoundDirective* directive = bound->directive()) out.directive = *directive;
  return out;
}

}  // namespace qv::sql::testing
