// The answers TreeCatalog provides for catalogs that hold no virtual tables,
// recursive rows or vector indexes.
#include "exec/catalog.h"
#include "exec/sort/collect.h"

namespace qv::exec {

// False means that no virtual table was read: the sink stays untouched, and virtual_rows turns the
// answer into an empty optional.
Result<bool> TreeCatalog::virtual_cursor(const TableInfo&, const sql::AccessPath&, physical::params::Params&,
                                         const sql::ColumnUse&, ops::collect::Sink&) {
  return false;
}

Result<std::optional<RowSet>> TreeCatalog::virtual_rows(const TableInfo& table, const sql::AccessPath& access,
                                                        physical::params::Params& params,
                                                        const sql::ColumnUse& columns) {
  auto rows = std::make_shared<RowSet>();
  ops::collect::CollectInto sink(std::nullopt, rows);
  QV_TRY(bool held, virtual_cursor(table, access, params, columns, sink));
  // An empty optional says that the table was not held, which differs from a held table whose
  // RowSet has zero rows.
  if (!held) return std::optional<RowSet>();
  // The RowSet is moved out from under the shared pointer, so nothing may go into sink after this.
  return std::optional<RowSet>(std::move(*rows));
}

// The supplied values are ignored; the result is whatever virtual_rows gives for the same access.
Result<std::optional<RowSet>> TreeCatalog::virtual_rows_supplied(const TableInfo& table, const sql::AccessPath& access,
                                                                 physical::params::Params& params,
                                                                 const sql::ColumnUse& columns,
                                                                 std::span<const OwnedDatum>) {
  return virtual_rows(table, access, params, columns);
}

Result<std::optional<std::optional<std::string>>> TreeCatalog::module_integrity(std::string_view) {
  // The outer optional is the empty one, which differs from an outer value around an empty inner
  // optional.
  return std::optional<std::optional<std::string>>();
}

std::vector<std::uint64_t> TreeCatalog::covering_candidates(std::uint64_t) { return {}; }

const RowSet* TreeCatalog::recursive_rows(std::uint64_t) { return nullptr; }

Result<std::optional<std::vector<std::int64_t>>> TreeCatalog::vector_candidates(std::string_view, std::uint64_t,
                                                                                const Value&, std::uint64_t) {
  // No list at all, as opposed to a list with zero candidates.
  return std::optional<std::vector<std::int64_t>>();
}

}  // namespace qv::exec
