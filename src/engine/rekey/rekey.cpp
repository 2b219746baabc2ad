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

Result<void> rekey(DatabaseState& db, EncryptionKey new_key) {
  // A key not handed on is wiped as it goes out of scope.
  if (db.database().read_only())
    return fail(DbError::with_text(code::kReadOnly, "a read only connection cannot change the key"));
  if (db.in_explicit_batch()) return fail(engine_error("cannot change the key within a transaction"));
  if (!db.file_system()->as_encrypting())
    return fail(misuse_error(
        "this database is not encrypted. Changing the key needs an encrypted                  database, and "
        "`quorvandel encrypt` writes an encrypted copy of this one"));
  // The locks are held for the whole change (a call from outside a
  // statement takes them here) and given up at its end.
  QV_TRY(processes::StatementSpan span, processes::StatementSpan::enter(db, false));
  // The statement's own transaction has written nothing: it ends here, so
  // that the fold may run.
  if (db.batch().txn && db.batch().access_depth <= 1) QV_TRY_VOID(db.commit_batch());
  if (db.batch().txn) return fail(engine_error("cannot change the key within a transaction"));
  // No other process may read the file while its headers change key: until
  // the last is rewritten it holds pages under both keys.
  QV_TRY_VOID(processes::lock_exclusively(db));
  QV_TRY_VOID(db.checkpoint());
  // The file, its journal when there is one, then every log segment there
  // is up to the open one. Numbers only grow, and a fold retires the old
  // ones, so long runs of missing numbers are normal.
  Vfs& vfs = *db.file_system();
  std::vector<DbPath> paths{db.path()};
  if (exists(vfs, db.path().journal())) paths.push_back(db.path().journal());
  const wal::Wal& log = db.storage().wal();
  for (std::uint64_t sequence = 0; sequence <= log.sequence(); ++sequence) {
    const DbPath segment = log.segment_path(sequence);
    if (exists(vfs, segment)) paths.push_back(segment);
  }
  CryptVfs* crypt = vfs.as_encrypting();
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
  QV_TRY_VOID(rekey(db, std::move(key)));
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
