/*
 * Turns a word of decimal digits into a number, or into nothing if its form or size does not allow
 * it.
 */
#include "unsigned_decimal.h"

#include <limits>

namespace qv::migrate_program {

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, which would wrap: after 1844674407370955161 a 5 still fits, a 6
    // does not.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace qv::migrate_program
