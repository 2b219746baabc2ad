#pragma once
// One-column outcomes (a column of names or texts), and the pragmas whose
// answer is fixed: PRAGMA compile_options lists the options this build
// reports itself built with.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/plan_cache.h"
#include "engine/statements.h"

namespace qv::engine::outcomes {

// One column, one text row per text in order; no rows for none.
Outcome text_rows(std::string column, std::span<const std::string_view> texts);
// One column and exactly one row holding the text.
Outcome text_row(std::string column, std::string_view text);
// A column "name", one row per name.
Outcome name_rows(std::span<const std::string_view> names);
// PRAGMA compile_options's answer: a column "compile_options", one row per option.
Outcome compile_options();

// The column a pragma whose answer is fixed has, when the statement is one.
std::optional<std::string> fixed_pragma_column(const CompiledStatement& compiled);
// Its answer, when the statement is one.
std::optional<Outcome> fixed_pragma(const CompiledStatement& compiled);
// The columns a PRAGMA statement answers with; none for any other statement.
std::optional<std::vector<std::string>> pragma_columns(const CompiledStatement& compiled);

}  // namespace qv::engine::outcomes
