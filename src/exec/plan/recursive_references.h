#pragma once
// Where the parts of a recursive common table expression read its own rows:
// the recursive arms may name them once, in their FROM clause, and nowhere
// else; the seed arms not at all. The refusals carry SQLite's texts.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "sql/bound/bound.h"

namespace qv::exec::recursive {

// Whether the select reads the CTE `cte` anywhere: a FROM term, a FROM
// subquery, a subquery of any expression, a compound arm.
bool reads_cte(const sql::BoundSelect& select, std::uint64_t cte);

// A seed arm that reads the CTE: "circular reference: {name}".
Result<void> check_seed(const sql::BoundSelect& seed, std::uint64_t cte, std::string_view name);
// A recursive arm naming the CTE twice in FROM ("multiple references to
// recursive table: {name}") or also in a subquery ("multiple recursive
// references: {name}"), or reading it only in a subquery ("circular
// reference: {name}").
Result<void> check_step(const sql::BoundSelect& step, std::uint64_t cte, std::string_view name);

}  // namespace qv::exec::recursive
