#pragma once
// The module hosts of the engine. A table's shadow tables live in its own
// database (the main one, the temporary one or an attached one), so every host is made over
// that database's state: its trees, its pool and its transaction. A write
// host serves transaction steps and writes while the batch runs (the
// database's own transaction begun at its first shadow write); a read host
// serves cursors, and is a write host while the batch has written through
// modules (a query may then make a module write out what it holds first).

#include "engine/state.h"
#include "engine/vtab/modules.h"
#include "engine/vtab/stores.h"

namespace qv::engine::vtab {

// The state holding the shadow tables of database `database` of `db`'s
// connection: `db` itself for main, the session's temporary state for slot
// 1, the attached state for a slot from 2.
inline DatabaseState& store_owner(DatabaseState& db, std::uint64_t database) {
  DatabaseState* owner = db.database_at(database);
  return owner ? *owner : db;
}

template <class Call>
auto with_host(DatabaseState& db, std::uint64_t database, Call call) {
  DatabaseState& owner = store_owner(db, database);
  if (db.batch().txn) {
    WriteStore store(owner);
    StoreHost host(store, db.catalog().get());
    return call(static_cast<::qv::vtab::ModuleHost&>(host));
  }
  ReadStore store(owner);
  StoreHost host(store, db.catalog().get());
  return call(static_cast<::qv::vtab::ModuleHost&>(host));
}

template <class Call>
auto with_read_host(DatabaseState& db, std::uint64_t database, Call call) {
  if (db.modules().begun && db.batch().txn) return with_host(db, database, call);
  ReadStore store(store_owner(db, database));
  StoreHost host(store, db.catalog().get());
  return call(static_cast<::qv::vtab::ModuleHost&>(host));
}

}  // namespace qv::engine::vtab
