#pragma once
// What .archive stands on: the table it names (the database's sqlar table or
// a ZIP file seen through the zipfile module), the walk that collects the
// files to add, the display text of an archive value, and the writing of an
// extracted entry that never leaves its target directory.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value/value.h"

namespace qv::cli {

struct Shell;

// "sqlar" without a file; with one, the ZIP file declared as
// temp.zip_archive (declared again when it named another file); the engine
// message on failure.
std::expected<std::string, std::string> archive_table(Shell& shell, const std::optional<std::string>& file);

// (disk path, archive name) pairs: the path itself, then, for a directory,
// everything below it depth first, entries in byte order of their names. A
// link back to a directory already on the walk's path is not walked again.
using ArchiveEntries = std::vector<std::pair<std::string, std::string>>;
void collect_archive_entries(const std::string& path, const std::string& name, ArchiveEntries& entries);

// NULL, no value and reals as "", integers in decimal, text and blobs as
// text with invalid UTF-8 replaced.
std::string archive_text(const std::optional<Value>& value);

// Whether an entry name would lead out of any target directory: it is
// absolute or has a ".." component.
bool leaves_target_directory(std::string_view name);

// Writes one extracted entry below `directory`: a directory (with its
// parents) or a file with the bytes. No link inside the target directory is
// followed, so nothing is written outside it. The failure's text:
// `outside` when a link stood in the way, else the system's reason.
struct ExtractFailure {
  bool outside = false;
  std::string reason;
};
std::optional<ExtractFailure> extract_entry(const std::string& directory, std::string_view name, bool is_directory,
                                            std::string_view bytes);

}  // namespace qv::cli
