#pragma once
// Where the import of a SQLite database writes its copy: beside the source,
// named "<stem>-p<page size>-f<frames>.tvb".

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::engine::import {

// The stem is the source's file name without its last extension ("fixture"
// when the path names no file); the folder is the source's own ("." when the
// path has no parent; none for a bare file name). `frames` as the caller gave it.
std::string copy_path(std::string_view source, std::uint32_t page_size, std::uint64_t frames);

}  // namespace qv::engine::import
