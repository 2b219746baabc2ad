#pragma once
// The header values PRAGMA sets (user version, application id, auto-vacuum
// mode) inside a transaction: setting one keeps the values the transaction
// found, ROLLBACK puts them back, and COMMIT folds the log so that the new
// values reach the file. A schema change raises the schema version, kept
// and put back the same way, and the next fold writes it. Both ends switch
// defer_foreign_keys off, as the end of every transaction does.

#include <cstdint>

#include "base/result.h"
#include "engine/state.h"

namespace qv::engine::pragma {

enum class HeaderField : std::uint8_t { UserVersion, ApplicationId, AutoVacuum };

// Sets the field in the main store's header, keeping the old values first.
void set_header_value(DatabaseState& db, HeaderField field, std::uint32_t value);
// One schema change more in the database's schema version.
void raise_schema_version(DatabaseState& db);
// After a commit: the fold that writes changed header values.
Result<void> settle_at_commit(DatabaseState& db);
// On rollback: the header values the transaction found.
void settle_at_rollback(DatabaseState& db);

}  // namespace qv::engine::pragma
