/*
 * Supplies the shared misuse errors, the step from a host to its store, and default bulk and
 * visiting operations built on the single-row virtuals, so a store need only override them to be
 * faster.
 */
#include "ext/shadow/shadow_store.h"

#include "ext/module_host.h"

namespace qv::shadow {

DbError no_table_for_root() { return DbError::with_text(code::kMisuse, "no shadow table for that root"); }

DbError write_while_reading() {
  return DbError::with_text(code::kMisuse, "a module wrote to a shadow table while answering a query");
}

// False means only that the row is absent; an error from the visitor is passed on.
Result<bool> ShadowStore::visit_row(std::uint32_t root, std::int64_t rowid, const BorrowedRowVisitor& visit) {
  QV_TRY(std::optional<Row> row, read_row(root, rowid));
  if (!row) return false;
  QV_TRY_VOID(visit(*row));
  return true;
}

Result<void> ShadowStore::delete_rows(std::uint32_t root, std::span<const std::int64_t> rowids) {
  // Stops at the first error; rows already deleted are not restored here.
  for (const std::int64_t rowid : rowids) QV_TRY_VOID(delete_row(root, rowid));
  return {};
}

Result<void> ShadowStore::delete_keys(std::uint32_t root, std::span<const Row> keys) {
  for (const Row& key : keys) QV_TRY_VOID(delete_keyed(root, key));
  return {};
}

Result<ShadowStore*> store_of(vtab::ModuleHost& host) {
  // Borrowed from the host, so the pointer must not be kept beyond the call.
  ShadowStore* store = host.shadow_store();
  if (store == nullptr) {
    return fail(DbError::detailed(code::kMisuse,
                                  "this host has no shadow store, so a module has nowhere to keep its rows"));
  }
  return store;
}

}  // namespace qv::shadow
