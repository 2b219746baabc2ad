#pragma once
// The import of a SQLite database: the source's tables, indexes, views and
// triggers copied into a new file of this format, which is then opened. The
// source is only read.

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace qv::engine {
class DatabaseState;
}

namespace qv::engine::import {

// The copy written beside the source (copy_path, names.h).
Result<std::unique_ptr<DatabaseState>> import_beside(std::string_view source, std::uint32_t page_size,
                                                     std::uint64_t frames = 4096);
// The copy written to the path given, replacing what is there (refused while
// a connection has it open).
Result<std::unique_ptr<DatabaseState>> import_into(std::string_view source, std::string_view copy,
                                                   std::uint32_t page_size, std::uint64_t frames);

}  // namespace qv::engine::import
