#pragma once
// The open batch of a database state: the transaction (the explicit batch
// BEGIN opened, or the implicit one a write statement opens and its own end
// commits), its savepoint marks, and the header values PRAGMA changes that
// its end folds in or puts back. Plain values; the batch's work is
// DatabaseState's (batch.cpp, savepoints.cpp): BEGIN IMMEDIATE or EXCLUSIVE
// takes the write lock at once, a deferred BEGIN at its first write. COMMIT
// drops the undo list only once the commit is durable; a commit that failed
// with the log still usable is undone as ROLLBACK undoes, and one that
// poisoned the log closes the state to every later statement. ROLLBACK
// undoes every change of the running transaction and ends it.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "txn/versioned_store.h"

namespace qv::engine {

// The header values (user version, application id, auto-vacuum mode, schema
// version) the open transaction found, kept until it ends: ROLLBACK puts them
// back, COMMIT folds the new ones in; a schema version raised by the
// transaction's schema changes waits for the next fold.
struct KeptVersions {
  std::uint32_t user_version = 0;
  std::uint32_t application_id = 0;
  std::uint8_t auto_vacuum = 0;
  std::uint32_t schema_version = 0;
};

// The open transaction. Statements nested inside another (a CREATE TABLE AS
// SELECT's insert, the engine's own SQL) join it.
struct BatchState {
  std::optional<txn::Transaction> txn;
  bool explicit_batch = false;
  std::uint32_t access_depth = 0;   // statements in progress
  std::uint64_t next_mark = 0;      // names the statement marks
  bool catalog_written = false;     // the batch changed the catalog: an undo reloads it
  std::set<std::string> deferred_checks;  // foreign-key checks that wait for COMMIT
  std::optional<KeptVersions> kept_versions;  // the header values the open transaction found
  // A pragma that changes only the connection ends its own implicit
  // transaction without switching defer_foreign_keys off.
  bool keep_deferral_once = false;
};

// One savepoint of the batch: its name with A-Z lowered, and the name of its
// position in the undo lists of the batch's transactions.
struct SavepointMark {
  std::string folded;
  std::string undo_name;
  // The header values PRAGMA sets, as they stood at the mark: ROLLBACK TO
  // puts them back.
  std::uint32_t user_version = 0;
  std::uint32_t application_id = 0;
  std::uint8_t auto_vacuum = 0;
  std::uint32_t schema_version = 0;
};
// What a virtual-table module hears of a savepoint operation.
enum class SavepointEvent : std::uint8_t { Savepoint, Release, RollbackTo };

}  // namespace qv::engine
