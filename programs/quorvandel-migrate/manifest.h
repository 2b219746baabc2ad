#pragma once
// The index migration's journal: key and value lines beside the destination,
// only ever appended, each line synced to the device before the run goes on.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::migrate_program {

inline constexpr std::string_view kManifestSuffix = ".migration-manifest";

// Every carriage return and line feed replaced by one space.
std::string flatten_line_breaks(std::string_view value);

class Manifest {
 public:
  // The lines of the file at the path; a file that cannot be read as UTF-8
  // text (a missing one too) gives no lines.
  static Manifest read(const std::filesystem::path& path);

  // Appends "key value\n" (line breaks in the value flattened), synced, and
  // records it only then; an error text on failure.
  std::expected<void, std::string> append(std::string_view key, std::string_view value);

  std::vector<std::string> values(std::string_view key) const;
  bool has_stage(std::string_view stage) const;

  const std::filesystem::path& path() const { return path_; }
  const std::vector<std::pair<std::string, std::string>>& lines() const { return lines_; }

 private:
  std::filesystem::path path_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

// Whether a run resumes: false when the manifest holds no source.file lines
// (a fresh migration), true when they are exactly the current generation's
// files, else the "source has changed" refusal.
std::expected<bool, std::string> resumes(const Manifest& manifest, std::span<const std::string> current_files);

}  // namespace qv::migrate_program
