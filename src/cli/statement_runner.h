#pragma once
// The pieces of the statement runner that stand on their own: the query-plan
// tree, the explain table, the caret under an error and the padding they use.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "value/value.h"

namespace qv::cli {

// "QUERY PLAN" and the tree of the plan rows (id, parent, ..., detail).
std::vector<std::string> plan_tree_lines(const std::vector<std::vector<Value>>& rows);
// The first three words are "explain", "query" and "plan".
bool is_query_plan(std::string_view statement);
// Whether the statement's first word is "explain" and its second not "query".
bool is_explain(std::string_view statement);
// The text followed by spaces up to `width` characters.
std::string pad_right(std::string_view text, std::size_t width);
// The header, rule and row lines of an EXPLAIN result.
std::vector<std::string> explain_table(const std::vector<std::string>& columns,
                                       const std::vector<std::vector<Value>>& rows);
// The two lines that show the context around byte `offset`, the second
// marking it; none when the offset is not inside the text.
std::vector<std::string> caret_lines(std::string_view context, std::size_t offset);

}  // namespace qv::cli
