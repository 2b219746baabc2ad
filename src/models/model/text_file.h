#pragma once
// Whole small text files of the model layer (model.json, embeddings.json,
// tokenizer.json) read and written through the operating-system file system.

#include <string>
#include <string_view>

#include "base/result.h"
#include "vfs/path.h"

namespace qv::models::model {

// The whole file as text; an I/O error, or invalid data when it is not UTF-8.
Result<std::string> read_text_file(const DbPath& path);
// Writes `bytes` to a temporary file beside the path, flushes it to the
// device and renames it over the path.
Result<void> write_text_file(const DbPath& path, std::string_view bytes);
// Whether the file system gives the path's metadata (any kind of entry).
bool path_exists(const DbPath& path);

}  // namespace qv::models::model
