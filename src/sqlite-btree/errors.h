#pragma once
// The errors of the SQLite-format code: a damaged file is CORRUPT, a call in
// the wrong state or a caller's broken assumption MISUSE, each with a
// sentence that replaces the code's standard text.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qv::sqlite {

inline DbError corrupt(std::string message) { return DbError::with_text(code::kCorrupt, std::move(message)); }
inline DbError misuse(std::string message) { return DbError::with_text(code::kMisuse, std::move(message)); }

// Sums and products of offsets read from pages stop at the largest value, so
// that an impossible offset fails a range check instead of wrapping.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? ~std::uint64_t{0} : a + b; }
// Adds to a statistics counter that stops at its maximum.
inline void bump(std::uint64_t& counter, std::uint64_t by = 1) { counter = sat_add(counter, by); }
inline std::uint32_t sat_add32(std::uint32_t a, std::uint32_t b) { return a + b < a ? ~std::uint32_t{0} : a + b; }

}  // namespace qv::sqlite
