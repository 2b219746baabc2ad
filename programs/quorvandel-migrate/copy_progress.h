#pragma once
// Where a copy stage of the index migration starts: the progress its
// manifest lines record, and the rows its table already holds.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "engine/connect.h"

namespace qv::migrate_program {

// The largest position among the `copied` values whose first word is the
// stage word ("document 1024"); 0 when none reads.
std::uint64_t resume_point(std::span<const std::string> copied, std::string_view stage);

// Where the stage starts: the recorded position, or the staged table's
// largest id plus one when that is larger (a batch that committed before
// its progress line was written ends there, so none of its ids is inserted
// again). `next_id_sql` reads the table's "max(id) + 1" (NULL when empty).
std::expected<std::uint64_t, std::string> stage_start(connect::Connection& connection, std::uint64_t recorded,
                                                      std::string_view next_id_sql);

}  // namespace qv::migrate_program
