#pragma once
// What every statement road of the driver shares: binding values in order
// and collecting the rows of a bound statement.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "driver/database.h"
#include "driver/rows.h"

namespace qv::driver::collect {

// Binds the value to parameter `position` + 1; engine errors without detail.
Outcome<void> bind_one(connect::Statement& statement, std::size_t position, const value::Value& value);
// Binds the values to parameters 1, 2, ...; engine errors without detail.
Outcome<void> bind_all(connect::Statement& statement, const std::vector<value::Value>& params);
// Steps the statement to its end, keeping at most `limit` rows; engine errors
// come back unconverted.
Result<rows::Rows> rows_of(connect::Statement& statement, std::string_view sql, std::uint64_t limit,
                           std::chrono::steady_clock::time_point start);
// The same into `out`, whose rows, values and texts from an earlier run are
// written over rather than made again; `tag_word` is rows::tag_word of the
// statement's text. After an error `out` holds part of a result.
Result<void> rows_into(connect::Statement& statement, std::string_view tag_word, std::uint64_t limit,
                       std::chrono::steady_clock::time_point start, rows::Rows& out);

}  // namespace qv::driver::collect
