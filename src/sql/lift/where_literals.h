#pragma once
// Comparison literal lifting, for the plan cache: in a SELECT, UPDATE or
// DELETE, a literal number or string that is one whole operand of a
// comparison with a plain column name in the WHERE clause, and an UPDATE's
// SET value that is one whole literal, are taken out of the text and
// replaced by numbered parameters, so that texts differing only in those
// literals share one compiled statement. Everywhere else (the result list,
// ORDER BY, GROUP BY, HAVING, LIMIT, OFFSET, function arguments, the
// operands of LIKE, GLOB, IN, BETWEEN and the like) literals stay, because
// their values may change the plan or the result's names. A text with a
// parameter, a subquery, WITH, a compound, RETURNING or a CASE gives none,
// as does one where nothing lifts or two of the literals lifted are equal. Works on tokens, before any parsing;
// whether the compiled form may be shared is the caller's to judge.

#include <optional>
#include <string_view>

#include "sql/lift/lift.h"

namespace qv::sql::lift {

std::optional<Rewritten> lift_where_literals(std::string_view sql);

}  // namespace qv::sql::lift
