#include "ext/shadow/shadow_store.h"

#include "ext/module_host.h"

namespace qv::shadow {

DbError no_table_for_root() { return DbError::with_text(code::kMisuse, "no shadow table for that root"); }

DbError write_while_reading() {
  return DbError::with_text(code::kMisuse, "a module wrote to a shadow table while answering a query");
}

Result<ShadowStore*> store_of(vtab::ModuleHost& host) {
  ShadowStore* store = host.shadow_store();
  if (store == nullptr) {
    return fail(DbError::detailed(code::kMisuse,
                                  "this host has no shadow store, so a module has nowhere to keep its rows"));
  }
  return store;
}

}  // namespace qv::shadow
