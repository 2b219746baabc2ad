#pragma once
// What the INSERT lifting and the comparison lifting share: reading one
// literal's value from its tokens, and writing a text with lifted spans
// replaced by numbered parameters.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/lift/lift.h"
#include "sql/token.h"

namespace qv::sql::lift {

// The value of the literal made of the `count` tokens at `first` (a string
// or a number, or "-" and a number); none when it does not lift: not such a
// literal, a string past kMaxLiftedText, or a number the binder refuses.
std::optional<LiftedValue> literal_value(std::string_view sql, const Token* first, std::size_t count);

// `statement` with each of `spans` (in text order) replaced by ?1, ?2, ...
std::string rewritten_text(std::string_view statement, std::span<const Span> spans);

}  // namespace qv::sql::lift
