#pragma once
// The source of an index migration as files: the generation that "current"
// names, its five files hashed, and the manifest header that describes them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "manifest.h"

namespace qv::migrate_program {

inline constexpr const char* kSourceFileNames[] = {"config.bin", "graph.bin", "lexical.bin", "store.bin",
                                                   "vectors.bin"};

struct SourceFile {
  std::string name;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t bytes = 0;
  friend bool operator==(const SourceFile&, const SourceFile&) = default;
};

struct SourceGeneration {
  std::string name;  // as "current" gives it, white space trimmed
  std::filesystem::path directory;
  std::vector<SourceFile> files;  // in the order of kSourceFileNames
};

// Reads "current", finds its generation directory and hashes its five
// files (each as a stream); the first failure as its message.
std::expected<SourceGeneration, std::string> read_source_generation(const std::filesystem::path& source);

// "<name> <bytes> <sha256>", a source.file value.
std::string source_file_value(const SourceFile& file);

// The header lines of a fresh manifest, in order.
std::expected<void, std::string> append_header(Manifest& manifest, const std::filesystem::path& source,
                                               const SourceGeneration& generation,
                                               const std::filesystem::path& staging,
                                               const std::filesystem::path& destination);

}  // namespace qv::migrate_program
