#include "engine/rekey/rekey.h"

#include "engine/errors.h"
#include "engine/outcomes.h"
#include "engine/pragma_argument.h"
#include "engine/processes/file_locks.h"
#include "sql/declaration/declare.h"
#include "vfs/crypt/file.h"

namespace qv::engine {
namespace {

bool exists(Vfs& vfs, const DbPath& path) {
  auto found = vfs.access(path, AccessKind::Exists);
  return found && *found;
}

}  // namespace

Result<void> DatabaseState::rekey(EncryptionKey new_key) {
  // A key not handed on is wiped as it goes out of scope.
  if (database().read_only())
    return fail(DbError::with_text(code::kReadOnly, "a read only connection cannot change the key"));
  if (in_explicit_batch()) return fail(engine_error("cannot change the key within a transaction"));
  if (!vfs_->as_encrypting())
    return fail(misuse_error(
        "this database is not encrypted. Changing the key needs an encrypted                  database, and "
        "`quorvandel encrypt` writes an encrypted copy of this one"));
  // The locks are held for the whole change (a call from outside a
  // statement takes them here) and given up at its end.
  QV_TRY(processes::StatementSpan span, processes::StatementSpan::enter(*this, false));
  // The statement's own transaction has written nothing: it ends here, so
  // that the fold may run.
  if (batch_.txn && batch_.access_depth <= 1) QV_TRY_VOID(commit_batch());
  if (batch_.txn) return fail(engine_error("cannot change the key within a transaction"));
  // No other process may read the file while its headers change key: until
  // the last is rewritten it holds pages under both keys.
  QV_TRY_VOID(processes::lock_exclusively(*this));
  QV_TRY_VOID(checkpoint());
  // The file, its journal when there is one, then every log segment there
  // is up to the open one. Numbers only grow, and a fold retires the old
  // ones, so long runs of missing numbers are normal.
  std::vector<DbPath> paths{path_};
  if (exists(*vfs_, path_.journal())) paths.push_back(path_.journal());
  const wal::Wal& log = storage_->wal();
  for (std::uint64_t sequence = 0; sequence <= log.sequence(); ++sequence) {
    const DbPath segment = log.segment_path(sequence);
    if (exists(*vfs_, segment)) paths.push_back(segment);
  }
  CryptVfs* crypt = vfs_->as_encrypting();
  if (!crypt) return {};
  if (auto changed = crypt->rekey(paths, std::move(new_key)); !changed) return fail(changed.error().into_db_error());
  return {};
}

Result<Outcome> rekey_pragma(DatabaseState& db, const sql::PragmaArgument& argument,
                             std::optional<std::uint64_t> slot) {
  if (slot && *slot != 0) return fail(misuse_error("PRAGMA rekey changes the key of main only"));
  if (!has_argument(argument))
    return fail(misuse_error("PRAGMA rekey needs the new key: PRAGMA rekey = 'new passphrase'"));
  std::string text = sql::declare::argument_text(argument);
  if (text.empty())
    return fail(misuse_error(
        "PRAGMA rekey = '' would remove the encryption, which rewrites every page.                  `quorvandel "
        "decrypt` writes a plaintext copy"));
  EncryptionKey key = EncryptionKey::parse(std::string_view(text));
  std::fill(text.begin(), text.end(), '\0');
  QV_TRY_VOID(db.rekey(std::move(key)));
  return Outcome{};
}

Result<Outcome> encryption_pragma(const VfsRef& vfs, const sql::PragmaArgument& argument) {
  if (has_argument(argument))
    return fail(misuse_error(
        "PRAGMA encryption reports and cannot be set. `quorvandel encrypt` and `quorvandel decrypt` write a copy "
        "with or without encryption"));
  return outcomes::text_row("encryption", vfs->as_encrypting() ? "xchacha20-poly1305" : "none");
}

}  // namespace qv::engine
