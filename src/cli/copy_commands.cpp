// backup, encrypt, decrypt and rekey: copies of the current database and its key.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/arguments.h"
#include "cli/handlers.h"
#include "cli/shell.h"
#include "cli/text.h"
#include "engine/encryption.h"
#include "engine/errors.h"
#include "pool/meta.h"

namespace qv::cli {

namespace {

CommandError invalid(std::string message) { return CommandError::of(ErrorKind::InvalidState, std::move(message)); }

// Every command here that writes a copy gets its path through this, so the path is resolved
// against the shell's root before any check or write touches it.
std::expected<std::string, CommandError> copy_destination(Shell& shell, const Arguments& arguments) {
  std::expected<std::string, CommandError> file = required_text(arguments, "file");
  if (!file) return file;
  std::expected<std::string, CommandError> resolved = confine_path(shell.root, *file);
  if (!resolved) return resolved;
  return text::lossy(*resolved);
}

// The engine's rebuild of the database into a new file, encrypted under the
// key or plain.
Result<void> export_copy(ShellConnection& connection, const std::string& destination,
                         const std::optional<EncryptionKey>& key) {
  return connection.database.engine().export_to(DbPath::from(destination), key);
}

// Encrypt and decrypt share this and, unlike backup, have no way to write over a file that is
// there.
Result<void> write_database_copy(Shell& shell, const std::string& destination, const std::optional<EncryptionKey>& key) {
  std::error_code ignored;
  // exists() follows links and reports a dangling one as absent; is_symlink() catches that case,
  // so the copy is not written through the link.
  if (std::filesystem::exists(destination, ignored) || std::filesystem::is_symlink(destination, ignored))
    return std::unexpected(DbError::with_text(code::kMisuse, "output file already exists"));
  return export_copy(shell.current_connection(), destination, key);
}

// Whether a backup may write over what is at the path: nothing, an empty
// file, or a database of this system (plain or encrypted). Any other file
// would be lost to the copy.
bool may_replace(const std::string& path) {
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return true;
  if (std::filesystem::is_regular_file(path, ignored) && std::filesystem::file_size(path, ignored) == 0) return true;
  // The buffer starts as zeros, so a file shorter than the magic leaves zeros in the rest and the
  // comparison reads no unset bytes.
  std::array<char, pool::meta::kMagic.size()> head{};
  std::ifstream(path, std::ios::binary).read(head.data(), head.size());
  if (std::equal(head.begin(), head.end(), pool::meta::kMagic.begin())) return true;
  return !engine::check_key_against_file(DbPath::from(path), false);  // refused without a key: an encrypted database
}

}  // namespace

// The destination is resolved first, then checked, and only then does the copy start, so a refusal
// leaves the file there as it was.
CommandResult handle_backup(Shell& shell, const Arguments& arguments) {
  std::expected<std::string, CommandError> destination = copy_destination(shell, arguments);
  if (!destination) return std::unexpected(std::move(destination.error()));
  const Json* force = argument(arguments, "force");
  // Only a JSON true counts as force; a text such as "true" leaves the check in place.
  if (!(force && force->is_bool() && force->as_bool()) && !may_replace(*destination))
    return std::unexpected(invalid("\"" + *destination +
                                   "\" is there and is not a database, so the backup would destroy it. "
                                   "Pass --force to write over it."));
  // Here a value means failure: copy_database returns the message, or nothing when the copy was
  // made.
  if (std::optional<std::string> failure = copy_database(shell, *destination))
    return std::unexpected(CommandError::of(ErrorKind::Io, *failure));
  return CommandOutput::make("backup", "wrote " + *destination).with_field("wrote", Json::text(*destination));
}

// Writes an encrypted copy and leaves the open database's key alone. The key is looked for before
// the destination, so without one no path is even resolved.
CommandResult handle_encrypt(Shell& shell, const Arguments& arguments) {
  std::optional<EncryptionKey> key = current_key();
  if (!key) return std::unexpected(invalid("encrypt needs a key for the copy: pass --key-file or set QUORVANDEL_KEY"));
  std::expected<std::string, CommandError> destination = copy_destination(shell, arguments);
  if (!destination) return std::unexpected(std::move(destination.error()));
  if (Result<void> written = write_database_copy(shell, *destination, key); !written)
    return std::unexpected(CommandError::from_db(written.error()));
  return CommandOutput::make("encrypt", "wrote " + *destination + ", encrypted")
      .with_field("wrote", Json::text(*destination))
      .with_field("encryption", Json::text("xchacha20-poly1305"));
}

CommandResult handle_decrypt(Shell& shell, const Arguments& arguments) {
  // The test looks at the open database and comes first, so a plain database is refused whatever
  // the destination.
  if (!engine::is_encrypted(shell.current_connection().database.engine().state()))
    return std::unexpected(invalid("this database is not encrypted, so there is nothing to decrypt"));
  std::expected<std::string, CommandError> destination = copy_destination(shell, arguments);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // No key means a plain copy. The source keeps its encryption, since only the new file is
  // written.
  if (Result<void> written = write_database_copy(shell, *destination, std::nullopt); !written)
    return std::unexpected(CommandError::from_db(written.error()));
  return CommandOutput::make("decrypt", "wrote " + *destination + ", not encrypted")
      .with_field("wrote", Json::text(*destination))
      .with_field("encryption", Json::text("none"));
}

namespace {

// The engine's rekey of the database's file headers.
Result<void> rekey_database(ShellConnection& connection, const EncryptionKey& key) {
  return connection.database.engine().rekey(key);
}

}  // namespace

// Changes the key of the open database in place, with no copy made. A key file named in the
// arguments wins; the environment is read only when that argument is absent or not text.
CommandResult handle_rekey(Shell& shell, const Arguments& arguments) {
  std::optional<EncryptionKey> key;
  if (const Json* file = argument(arguments, "new-key-file"); file && file->is_text()) {
    // The key file's path is held to the same root as the destinations of copies.
    std::expected<std::string, CommandError> resolved = confine_path(shell.root, file->as_text());
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    std::expected<EncryptionKey, std::string> read = read_key_file(text::lossy(*resolved));
    if (!read) return std::unexpected(invalid(read.error()));
    key = std::move(*read);
  } else {
    const char* value = std::getenv("QUORVANDEL_NEW_KEY");
    // An unset variable, an empty one and one that is not valid text are all refused alike, before
    // the database is touched.
    if (!value || !*value || !text::is_valid(value))
      return std::unexpected(invalid("rekey needs the new key: pass --new-key-file or set QUORVANDEL_NEW_KEY"));
    key = EncryptionKey::parse(std::string_view(value));
  }
  // The key is set by now: each branch above either assigns it or returns.
  if (Result<void> changed = rekey_database(shell.current_connection(), *key); !changed)
    return std::unexpected(CommandError::from_db(changed.error()));
  return CommandOutput::make("rekey", "the key was changed");
}

}  // namespace qv::cli
