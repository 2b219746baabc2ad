#pragma once
// Encryption at open: a database is encrypted at rest when its file lives on
// the encrypting file system over the plain one. The key is given only when
// the database is opened; these choose the file system for a key, check
// before an open that a key is given exactly when the file needs one, and
// open a database with its key.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/state.h"
#include "vfs/contract.h"
#include "vfs/crypt/key.h"

namespace qv::engine {

// The operating system's file system without a key; with one, the
// encrypting file system over it, which keeps the key and takes the page
// size for the units of new database files (32768 when it does not fit in
// 32 bits).
Result<VfsRef> vfs_for_key(std::optional<EncryptionKey> key, std::uint64_t page_size);
// The same over the given plain file system.
Result<VfsRef> vfs_for_key_over(VfsRef plain, std::optional<EncryptionKey> key, std::uint64_t page_size);

// Refuses a key for a plain file and a missing key for an encrypted one, the
// file probed on the operating system's file system. A file that cannot be
// read, a missing one and an empty one pass: the open reports its own error.
Result<void> check_key_against_file(const DbPath& path, bool key_given);
// The same, the file probed on the given plain file system.
Result<void> check_key_against_file_on(Vfs& plain, const DbPath& path, bool key_given);

// Whether the database's file lives on the encrypting file system.
bool is_encrypted(const DatabaseState& db);
// A copy of the key the encrypting file system holds; none for a plain database.
Result<std::optional<EncryptionKey>> encryption_key(const DatabaseState& db);

// NOTADB (26) with the text as message and detail.
DbError not_a_database_error(const std::string& text);

namespace encryption {
// Opens (or creates) the database at the path of the plain file system, on
// the encrypting file system when the options carry a key. A wrong key, or
// one given for a file that is no database, is refused with "file is not a
// database, or the key is wrong"; an encrypted file opened without a key, or
// a plain one with a key, with the refusals of check_key_against_file.
Result<std::unique_ptr<DatabaseState>> open_with_key(VfsRef plain, const DbPath& path,
                                                        const OpenOptions& options);
}  // namespace encryption

}  // namespace qv::engine
