#pragma once
// Changing the key of an encrypted database, and the two pragmas that speak
// of encryption. A key change rewraps the data key in the headers of every
// file of the database (the file, its journal, its live log segments); the
// pages are not rewritten. Each file keeps a valid header under the old key
// or the new one at every moment, so a crash part way leaves every file
// openable with one of the two keys.

#include <optional>

#include "base/result.h"
#include "engine/state.h"
#include "engine/statements.h"
#include "sql/bound/bound_directive.h"
#include "vfs/crypt/key.h"

namespace qv::engine {

// The key of every file of the database changed to the new one: refused for
// a read only connection, inside a transaction and for a plain database.
Result<void> rekey(DatabaseState& db, EncryptionKey new_key);

// PRAGMA rekey = '<new key>': x'<64 hex digits>' a raw key, any other text
// a passphrase. Refused for a database other than main, without a value and
// for an empty text.
Result<Outcome> rekey_pragma(DatabaseState& db, const sql::PragmaArgument& argument,
                             std::optional<std::uint64_t> slot);
// PRAGMA encryption: "xchacha20-poly1305" or "none"; it cannot be set.
Result<Outcome> encryption_pragma(const VfsRef& vfs, const sql::PragmaArgument& argument);

}  // namespace qv::engine
