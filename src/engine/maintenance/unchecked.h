#pragma once
// Operations that change one page, one catalog row or one index entry
// directly, past the rules the SQL layer and the write path keep. Each leaves
// the file inconsistent in exactly one way, a fault the integrity check then
// reports; they exist for the tests of that check, and nothing in the
// engine, the driver or the programs calls them. Names match in any letter
// case. Each runs as one write statement: inside an open transaction it is
// part of it, otherwise it commits on its own.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/state.h"
#include "value/value.h"

namespace qv::engine::maintenance {

// Takes one page of the file (growing it when nothing is free) that no tree
// will own; answers its number.
Result<std::uint64_t> strand_a_page_unchecked(DatabaseState& db);
// Gives the root page of the catalog row with that name back to the free map
// while the row still names it ("no such table: <name>" when none does).
Result<void> free_root_page_unchecked(DatabaseState& db, std::string_view name);
// Points the catalog row of `name` at the tree of the row of `other`: its root,
// first leaf and tree counts ("no such table: ..." naming `other` first).
Result<void> point_table_at_unchecked(DatabaseState& db, std::string_view name, std::string_view other);
// Puts (put) or deletes an index entry, its key columns then the row's
// identity, with no change to its table ("no such index: <name>").
Result<void> write_index_entry_unchecked(DatabaseState& db, std::string_view index, const std::vector<Value>& values,
                                         bool put);

}  // namespace qv::engine::maintenance
