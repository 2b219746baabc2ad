#pragma once
// Moving a verified staging database and its log segments onto the
// destination's names by renames that never replace an existing file.

#include <filesystem>

#include "base/result.h"

namespace qv::remote {

// Renames `from` to `to` unless `to` exists (then EEXIST): renameat2 with
// RENAME_NOREPLACE, or a hard link and an unlink where the file system
// lacks it. 0 or the error number.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// True when the path's metadata can be read (a symbolic link followed).
bool path_exists(const std::filesystem::path& path);

// Refuses a destination that exists, moves "<staging name>-wal.*" segments in
// path order to the destination's names, then the staging file, and with
// `flush_directory` makes the renames durable (failures there ignored).
Result<void> publish_staging(const std::filesystem::path& staging, const std::filesystem::path& destination,
                             bool flush_directory = true);

}  // namespace qv::remote
