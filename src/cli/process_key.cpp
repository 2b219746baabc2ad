#include "cli/process_key.h"

#include <cstdlib>
#include <cstring>

#include "cli/arguments.h"
#include "cli/text.h"
#include "base/crypt/kdf.h"

namespace qv::cli {

namespace {

// The variable's value when set, read in place (a key is not copied onto the
// heap): refused when it is not UTF-8.
std::expected<std::optional<std::string_view>, KeyRefusal> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  if (!text::is_valid(value))
    return std::unexpected(KeyRefusal{std::string(name) + " is set but is not valid UTF-8.", true, {}});
  return std::string_view(value);
}

// The key file is read before the process is confined, as a server reads its
// private key before it drops its rights: it may lie outside the root, and
// read_key_file withholds it from everything the process serves afterwards.
std::expected<std::optional<EncryptionKey>, KeyRefusal> from_file(std::string_view path) {
  std::expected<EncryptionKey, std::string> key = read_key_file(path, path);
  if (!key) return std::unexpected(KeyRefusal{std::move(key.error()), false, {}});
  return std::optional<EncryptionKey>(std::move(*key));
}

}  // namespace

std::expected<std::optional<EncryptionKey>, KeyRefusal> key_from_sources(std::optional<std::string_view> key_file,
                                                                         std::optional<std::string_view> root) {
  // The root confines what the process serves, not the key it starts with:
  // the program confines itself once the key is read.
  (void)root;
  if (key_file) return from_file(*key_file);
  std::expected<std::optional<std::string_view>, KeyRefusal> file = variable("QUORVANDEL_KEY_FILE");
  if (!file) return std::unexpected(std::move(file.error()));
  if (*file && !(*file)->empty()) return from_file(**file);
  std::expected<std::optional<std::string_view>, KeyRefusal> key = variable("QUORVANDEL_KEY");
  if (!key) return std::unexpected(std::move(key.error()));
  if (*key && !(*key)->empty()) return std::optional<EncryptionKey>(EncryptionKey::parse(**key));
  return std::optional<EncryptionKey>();
}

void forget_key_variable() {
  char* value = std::getenv("QUORVANDEL_KEY");
  if (!value) return;
  // The text is wiped where it lies before the name goes: unsetenv leaves
  // the string it pointed at in place.
  crypt::secure_zero(value, std::strlen(value));
  ::unsetenv("QUORVANDEL_KEY");
}

}  // namespace qv::cli
