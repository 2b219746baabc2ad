#pragma once
// Imposter tables: declaring a read view of an index tree of the main
// database as a table (what an imposter is and how it reads:
// state/imposters.h).

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::engine {

class DatabaseState;

// Declares a read view of the main database's index as a WITHOUT ROWID
// table of the name (replacing an imposter of that name, hiding a table of
// it) and answers its CREATE TABLE text with ";"; without an index name,
// clears every imposter and answers none.
Result<std::optional<std::string>> declare_imposter(DatabaseState& db, std::optional<std::string_view> index_name,
                                                    std::string_view table_name);

}  // namespace qv::engine
