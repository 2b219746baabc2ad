// The key-file reader, in a file of its own: the shell program links it
// without the rest of the command layer.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/arguments.h"
#include "cli/text.h"

namespace qv::cli {

std::expected<EncryptionKey, std::string> read_key_file(std::string_view path) {
  const std::string name(path);
  const auto cannot = [&](std::string_view description) {
    return std::unexpected("cannot read the key file " + name + ": " + std::string(description));
  };
  std::FILE* handle = std::fopen(name.c_str(), "rb");
  if (!handle) return cannot(std::strerror(errno));
  std::string body;
  char buffer[4096];
  while (true) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, handle);
    body.append(buffer, got);
    if (got < sizeof buffer) break;
  }
  const bool failed = std::ferror(handle) != 0;
  const int saved = errno;
  std::fclose(handle);
  const auto wipe = [&] {
    volatile char* bytes = body.data();
    for (std::size_t i = 0; i < body.size(); ++i) bytes[i] = 0;
  };
  if (failed) {
    wipe();
    return cannot(std::strerror(saved));
  }
  if (!text::is_valid(body)) {
    wipe();
    return cannot("stream did not contain valid UTF-8");
  }
  std::size_t end = body.size();
  while (end > 0 && (body[end - 1] == '\r' || body[end - 1] == '\n')) --end;
  if (end == 0) {
    wipe();
    return std::unexpected("the key file " + name + " is empty");
  }
  EncryptionKey key = EncryptionKey::parse(std::string_view(body).substr(0, end));
  wipe();
  return key;
}

}  // namespace qv::cli
