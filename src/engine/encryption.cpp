/*
 * Pairs a database file with the file system that fits its key. Opening probes the file on the
 * plain file system first, refuses a key that does not match what the probe found, and only then
 * builds the encrypting layer and hands it to DatabaseState::open. Later questions about
 * encryption are answered by asking the open database's file system, so no separate flag is kept.
 */
#include "engine/encryption.h"

#include "vfs/crypt/file.h"
#include "vfs/os.h"

namespace qv::engine {

Result<VfsRef> vfs_for_key_over(VfsRef plain, std::optional<EncryptionKey> key, std::uint64_t page_size) {
  if (!key) return plain;
  // The cast below would cut a page size of 4294967296 to 0, hence the fallback above 32 bits. The
  // size is set before the pointer becomes a plain VfsRef.
  auto made = CryptVfs::create(std::move(plain), std::move(*key));
  if (!made) return fail(made.error().into_db_error());
  (*made)->set_page(page_size > UINT32_MAX ? 32768u : static_cast<std::uint32_t>(page_size));
  return VfsRef(std::move(*made));
}

Result<VfsRef> vfs_for_key(std::optional<EncryptionKey> key, std::uint64_t page_size) {
  return vfs_for_key_over(OsVfs::create(), std::move(key), page_size);
}

DbError not_a_database_error(const std::string& text) {
  DbError e = DbError::with_text(code::kNotADb, text);
  e.context_mut().detail = text;
  return e;
}

Result<void> check_key_against_file_on(Vfs& plain, const DbPath& path, bool key_given) {
  auto probed = crypt::open::probe(plain, path);
  if (!probed) return {};
  // A probe answer other than 1 or 2 leaves both flags false, so the file passes with or without a
  // key.
  const bool encrypted = *probed == 1;
  const bool plain_file = *probed == 2;
  // A key given where none belongs, or missing where one does, is the
  // caller's to mend, not damage in the file: it carries that requirement.
  const auto about_the_key = [](DbError error) {
    error.context_mut().requirement = "the database's key";
    return error;
  };
  if (key_given && plain_file)
    return fail(about_the_key(not_a_database_error(
        "this database is not encrypted, so it cannot be opened with a key. `quorvandel encrypt` writes an encrypted "
        "copy of it")));
  if (!key_given && encrypted)
    return fail(about_the_key(not_a_database_error(
        "this database is encrypted. Open it with its key: --key-file, the QUORVANDEL_KEY environment variable, or "
        "a driver's key option")));
  return {};
}

Result<void> check_key_against_file(const DbPath& path, bool key_given) {
  OsVfs plain;
  return check_key_against_file_on(plain, path, key_given);
}

bool is_encrypted(const DatabaseState& db) { return db.file_system()->as_encrypting() != nullptr; }

Result<std::optional<EncryptionKey>> encryption_key(const DatabaseState& db) {
  CryptVfs* crypt = db.file_system()->as_encrypting();
  if (!crypt) return std::optional<EncryptionKey>();
  // Failing to get the key is an error, kept apart from the empty optional that means no
  // encryption.
  auto key = crypt->key();
  if (!key) return fail(key.error().into_db_error());
  return std::optional<EncryptionKey>(std::move(*key));
}

namespace encryption {

Result<std::unique_ptr<DatabaseState>> open_with_key(VfsRef plain, const DbPath& path,
                                                        const OpenOptions& options) {
  if (!options.key) {
    // An encrypted file says so at once: its pages cannot be read without the
    // key, and an open would wait out the busy timeout for a readable header.
    QV_TRY_VOID(check_key_against_file_on(*plain, path, false));
    return DatabaseState::open(plain, path, options);
  }
  QV_TRY_VOID(check_key_against_file_on(*plain, path, true));
  // The plain file system is moved away here, so the check has to run before this line. The key is
  // copied, since the options are const and go on to the open as well.
  QV_TRY(VfsRef vfs, vfs_for_key_over(std::move(plain), options.key, options.page_size));
  Result<std::unique_ptr<DatabaseState>> opened = DatabaseState::open(std::move(vfs), path, options);
  // Other failures of the open keep their own code and text.
  if (!opened && opened.error().code() == PrimaryCode::NotADb)
    return fail(not_a_database_error("file is not a database, or the key is wrong"));
  return opened;
}

}  // namespace encryption
}  // namespace qv::engine
