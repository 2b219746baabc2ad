/*
 * Works out the copy's path from the source path text and the two numbers alone, without looking
 * at the disk, so equal arguments give equal paths.
 */
#include "engine/import/names.h"

#include <filesystem>

#include "sql/parse_error.h"

namespace qv::engine::import {

std::string copy_path(std::string_view source, std::uint32_t page_size, std::uint64_t frames) {
  const std::filesystem::path path{std::string(source)};
  const std::filesystem::path file = path.filename();
  // A path ending in a separator has an empty file name: "data/" with 4096 and 64 gives
  // "data/fixture-p4096-f64.tvb".
  const bool names_file = !file.empty() && file != "." && file != "..";
  const std::string stem = names_file ? sql::lossy_utf8(file.stem().string()) : std::string("fixture");
  const std::string name = stem + "-p" + std::to_string(page_size) + "-f" + std::to_string(frames) + ".tvb";
  std::filesystem::path folder = path.parent_path();
  // The empty path and a root have no parent: the copy goes to ".".
  if (source.empty() || path == path.root_path()) folder = ".";
  return folder.empty() ? name : (folder / name).string();
}

}  // namespace qv::engine::import
