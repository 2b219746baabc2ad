#pragma once
// Reading an unsigned 64-bit decimal number from a word.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::migrate_program {

// An optional leading '+', then one or more digits and nothing else, with
// no overflow.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text);

}  // namespace qv::migrate_program
