/*
 * Resolves a source directory to the generation its "current" file names, fingerprints that
 * generation's files and writes the result as manifest lines. read_source_generation reads the
 * name, checks the directory, then runs hash_file over kSourceFileNames in order; append_header
 * takes the filled SourceGeneration and turns it into key and value pairs. Failures travel as
 * message strings, and the first one ends the work, so a caller gets either a complete generation
 * or none.
 */
#include "source_generation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/hash.h"
#include "base/utf8.h"
#include "remote/server_migration.h"
#include "white_space.h"

namespace qv::migrate_program {

namespace {

std::string cannot_read(const std::filesystem::path& path, int error) {
  return "cannot read " + remote::path_text(path) + ": " + std::strerror(error);
}

// Reads 64 KiB at a time, so a large file is never held whole. The byte count sums what read
// returned instead of asking the file system, so size and digest describe the same bytes; an empty
// file gives 0 and the digest of no input.
std::expected<SourceFile, std::string> hash_file(const std::filesystem::path& path, std::string name) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(cannot_read(path, errno));
  Sha256 sha;
  SourceFile file{std::move(name), {}, 0};
  std::vector<std::uint8_t> buffer(1 << 16);
  while (true) {
    const auto got = ::read(fd, buffer.data(), buffer.size());
    // A signal can interrupt read before any byte arrives; that is retried, not reported.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may overwrite errno, so the read's own error is saved first.
      const int error = errno;
      ::close(fd);
      return std::unexpected(cannot_read(path, error));
    }
    if (got == 0) break;
    sha.update({buffer.data(), static_cast<std::size_t>(got)});
    file.bytes += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  file.sha256 = sha.hex();
  return file;
}

}  // namespace

std::expected<SourceGeneration, std::string> read_source_generation(const std::filesystem::path& source) {
  const auto current = source / "current";
  const int fd = ::open(current.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(cannot_read(current, errno));
  std::string text;
  char chunk[4096];
  while (true) {
    const auto got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(cannot_read(current, error));
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  SourceGeneration generation;
  // With "gen-7" and a newline in the file the name becomes gen-7; a file that is empty or holds
  // only white space is refused below.
  generation.name = std::string(trim_white_space(utf8::repair(text)));
  if (generation.name.empty()) return std::unexpected(remote::path_text(current) + " names no generation");
  generation.directory = source / generation.name;
  std::error_code error;
  // The error_code overload does not throw: a path that cannot be examined counts as no directory
  // and gives the same message.
  if (!std::filesystem::is_directory(generation.directory, error)) {
    return std::unexpected(remote::path_text(current) + " names " + generation.name + ", which is not there");
  }
  for (const char* name : kSourceFileNames) {
    auto file = hash_file(generation.directory / name, name);
    if (!file) return std::unexpected(std::move(file.error()));
    generation.files.push_back(std::move(*file));
  }
  return generation;
}

std::string source_file_value(const SourceFile& file) {
  return file.name + " " + std::to_string(file.bytes) + " " + file.sha256;
}

std::expected<void, std::string> append_header(Manifest& manifest, const std::filesystem::path& source,
                                               const SourceGeneration& generation,
                                               const std::filesystem::path& staging,
                                               const std::filesystem::path& destination) {
  // A list of pairs keeps the order and lets the source.file key repeat: with five hashed files it
  // makes 4 + 5 + 2 = 11 lines.
  std::vector<std::pair<std::string, std::string>> header = {
      {"manifest", "1"},
      {"tool", "quorvandel-migrate"},
      {"source.path", remote::path_text(source)},
      {"source.generation", remote::path_text(generation.directory.filename())},
  };
  for (const auto& file : generation.files) header.emplace_back("source.file", source_file_value(file));
  header.emplace_back("destination.staging", remote::path_text(staging));
  header.emplace_back("destination.final", remote::path_text(destination));
  for (const auto& [key, value] : header) {
    if (auto appended = manifest.append(key, value); !appended) return appended;
  }
  return {};
}

}  // namespace qv::migrate_program
