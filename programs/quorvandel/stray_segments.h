#pragma once
// Log segments beside a database that its log chain does not reach.

#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::front {

// The sequence numbers, ascending, of this database's log segments numbered
// past `end_sequence` whose first record lies below `end_lsn`: files that the
// replay stopped short of and nothing will ever replay. With both ends 0 (no
// replay) the list is empty; a directory or file that cannot be read gives
// nothing.
std::vector<std::uint64_t> stray_log_segments(std::string_view database_path, std::uint64_t end_sequence,
                                              std::uint64_t end_lsn);

}  // namespace qv::front
