#pragma once
// The module hosts of the engine: a write host over the running batch's log
// for transaction steps and writes, and a read host for cursors, which is a
// write host while the batch has written through modules (a query may then
// make a module write out what it holds first).

#include "engine/state.h"
#include "engine/vtab/modules.h"
#include "engine/vtab/stores.h"
#include "engine/wal_log.h"

namespace qv::engine::vtab {

template <class Call>
auto with_host(ImportedDatabase& db, Call call) {
  if (db.batch().txn) {
    WalLog log(*db.batch().txn);
    WriteStore store(db, log);
    StoreHost host(store, db.catalog().get());
    return call(static_cast<::qv::vtab::ModuleHost&>(host));
  }
  ReadStore store(db);
  StoreHost host(store, db.catalog().get());
  return call(static_cast<::qv::vtab::ModuleHost&>(host));
}

template <class Call>
auto with_read_host(ImportedDatabase& db, Call call) {
  if (db.modules().begun && db.batch().txn) return with_host(db, call);
  ReadStore store(db);
  StoreHost host(store, db.catalog().get());
  return call(static_cast<::qv::vtab::ModuleHost&>(host));
}

}  // namespace qv::engine::vtab
