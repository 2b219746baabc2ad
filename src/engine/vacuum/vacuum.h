#pragma once
// VACUUM and VACUUM INTO: the main database rebuilt into a fresh file by
// replaying its schema and copying its rows through SQL. VACUUM INTO (and
// the export of an encrypted or plain copy) leaves the copy at its path;
// VACUUM writes the rebuilt pages back into the database file itself, behind
// a rollback journal of the old pages, so that a crash at any moment leaves
// the old database or the new one whole, and other connections of the file
// see a changed file rather than a replaced one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/state.h"
#include "engine/statements.h"
#include "sql/bound/bound_directive.h"
#include "vfs/contract.h"
#include "vfs/crypt/key.h"

namespace qv::engine::vacuum {

// Code 21, "cannot rebuild <name>: <message>" as message and detail.
DbError rebuild_error(std::string_view name, const DbError& error);

// Builds a new database at the path of the file system holding the
// source's schema, rows and header values, durable and closed on return.
// The path must not exist.
Result<void> copy_into_rebuilt(VfsRef vfs, DatabaseState& source, const DbPath& target, std::uint32_t page_size,
                               std::uint64_t frames);

// The copy built under a scratch name beside the target, then renamed to
// it once whole and durable.
Result<void> copy_beside_and_rename(VfsRef vfs, DatabaseState& source, const DbPath& target);

// A copy of the database at a new path, encrypted under the key or plain;
// refused when something is at the path already.
Result<void> export_to(DatabaseState& source, const DbPath& path, std::optional<EncryptionKey> key);

// A new file about to be built under another name beside `path`: under the
// process's confinement root `path` itself is admitted first, so a refusal
// names the path the caller gave rather than the file beside it. Files in
// memory are admitted always.
Result<void> admit_new_file(const Vfs& vfs, const DbPath& path);

// Removes what a VACUUM killed part way left beside the database: each
// "<name>.vacuum-<n>" file with its journal, staging file and log segments.
// Only while this connection can hold the file for writing, so no VACUUM of
// another connection is at work; the file's locks are as they were after.
void remove_stale_rebuilds(Vfs& vfs, pool::Database& file);
// The same, with the database's folder as it was listed already under the
// write lock this open still holds (no VACUUM can have begun or ended since).
void remove_stale_rebuilds(Vfs& vfs, pool::Database& file, const std::vector<DirectoryEntry>& folder);

// The VACUUM statement: refused inside a transaction and for a database
// other than main.
Result<Outcome> run_vacuum(DatabaseState& db, const sql::BoundDirective::Vacuum& vacuum);

}  // namespace qv::engine::vacuum
