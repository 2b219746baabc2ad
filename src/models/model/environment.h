#pragma once
// Environment variables of the model layer: a variable counts as set only
// when it is present, valid UTF-8 and not blank.

#include <optional>
#include <string>
#include <string_view>

namespace qv::models::model {

std::optional<std::string> env_setting(const char* name);
// Unicode white space trimmed from both ends.
std::string_view trim(std::string_view text);
// ASCII capitals lower-cased.
std::string ascii_lower(std::string_view text);
bool is_blank(std::string_view text);
// An optional "+" and decimal digits only, no overflow; none otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// The reason parse_unsigned refused the text ("cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit in
// target type").
std::string unsigned_refusal(std::string_view text);

}  // namespace qv::models::model
