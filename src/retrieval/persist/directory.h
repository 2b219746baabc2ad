#pragma once
// An index directory: numbered generations ("g" and 12 digits), each a whole
// copy of an index in five files, and a `current` file naming the published
// one. A save writes a new generation and publishes it by renaming a freshly
// written current.tmp over current; a load resolves current and reads the
// files, resolving again (three attempts in all) when a save removed the
// generation meanwhile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "retrieval/index/index.h"
#include "vfs/contract.h"

namespace qv::retrieval::persist {

Result<void> save(Vfs& vfs, const index::Index& index, const DbPath& dir);
Result<index::Index> load(Vfs& vfs, const DbPath& dir);
// resident: true reads the vectors into memory, false leaves them in
// vectors.bin, none follows the stored configuration.
Result<index::Index> load_with(Vfs& vfs, const DbPath& dir, std::optional<bool> resident);
bool is_readable(Vfs& vfs, const DbPath& dir);

// "g" + 12 zero-padded digits.
std::string generation_name(std::uint64_t n);
// The number of a generation name ("g", an optional "+", decimal digits that fit 64 bits).
std::optional<std::uint64_t> parse_generation_name(std::string_view name);
std::optional<std::uint64_t> read_current(Vfs& vfs, const DbPath& dir);
DbPath generation_path(const DbPath& dir, std::uint64_t n);
std::vector<std::uint64_t> list_generations(Vfs& vfs, const DbPath& dir);
Result<index::Index> load_generation(Vfs& vfs, const DbPath& generation, std::optional<bool> resident);

}  // namespace qv::retrieval::persist
