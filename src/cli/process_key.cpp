#include "cli/process_key.h"

#include <cstdlib>

#include "cli/arguments.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

// The variable's value when set: refused when it is not UTF-8.
std::expected<std::optional<std::string>, KeyRefusal> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  if (!text::is_valid(value))
    return std::unexpected(KeyRefusal{std::string(name) + " is set but is not valid UTF-8.", true});
  return std::string(value);
}

std::expected<std::optional<EncryptionKey>, KeyRefusal> from_file(std::string_view path) {
  std::expected<EncryptionKey, std::string> key = read_key_file(path);
  if (!key) return std::unexpected(KeyRefusal{std::move(key.error()), false});
  return std::optional<EncryptionKey>(std::move(*key));
}

}  // namespace

std::expected<std::optional<EncryptionKey>, KeyRefusal> key_from_sources(std::optional<std::string_view> key_file) {
  if (key_file) return from_file(*key_file);
  std::expected<std::optional<std::string>, KeyRefusal> file = variable("QUORVANDEL_KEY_FILE");
  if (!file) return std::unexpected(std::move(file.error()));
  if (*file && !(*file)->empty()) return from_file(**file);
  std::expected<std::optional<std::string>, KeyRefusal> key = variable("QUORVANDEL_KEY");
  if (!key) return std::unexpected(std::move(key.error()));
  if (*key && !(*key)->empty()) return std::optional<EncryptionKey>(EncryptionKey::parse(**key));
  return std::optional<EncryptionKey>();
}

}  // namespace qv::cli
