#include "cli/process_key.h"

#include <cstdlib>

#include "cli/arguments.h"
#include "cli/text.h"
#include "vfs/confine.h"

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

std::expected<std::optional<EncryptionKey>, KeyRefusal> from_file(std::string_view path,
                                                                  std::optional<std::string_view> root) {
  std::string opened(path);
  if (root) {
    // Confined first, so the file is opened beneath the root (see read_key_file).
    if (VfsResult<void> confined = confine::confine_process(*root); !confined)
      return std::unexpected(KeyRefusal{confined.error().message, false, "io"});
    VfsResult<confine::Root> made = confine::Root::at(*root);
    if (!made) return std::unexpected(KeyRefusal{made.error().message, false, "io"});
    std::expected<DbPath, confine::Refused> admitted = made->admit(path);
    if (!admitted) return std::unexpected(KeyRefusal{admitted.error().message(), false, "outside_root"});
    opened = admitted->bytes();
  }
  std::expected<EncryptionKey, std::string> key = read_key_file(opened, path);
  if (!key) return std::unexpected(KeyRefusal{std::move(key.error()), false, {}});
  return std::optional<EncryptionKey>(std::move(*key));
}

}  // namespace

std::expected<std::optional<EncryptionKey>, KeyRefusal> key_from_sources(std::optional<std::string_view> key_file,
                                                                         std::optional<std::string_view> root) {
  if (key_file) return from_file(*key_file, root);
  std::expected<std::optional<std::string_view>, KeyRefusal> file = variable("QUORVANDEL_KEY_FILE");
  if (!file) return std::unexpected(std::move(file.error()));
  if (*file && !(*file)->empty()) return from_file(**file, root);
  std::expected<std::optional<std::string_view>, KeyRefusal> key = variable("QUORVANDEL_KEY");
  if (!key) return std::unexpected(std::move(key.error()));
  if (*key && !(*key)->empty()) return std::optional<EncryptionKey>(EncryptionKey::parse(**key));
  return std::optional<EncryptionKey>();
}

}  // namespace qv::cli
