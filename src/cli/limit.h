#pragma once
// The --limit value of the command-line programs: decimal digits with an
// optional leading '+', up to the largest unsigned 64-bit value.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::cli {

std::optional<std::uint64_t> parse_limit(std::string_view text);

}  // namespace qv::cli
