#pragma once
// A column whose tree stores reals keeps its whole numbers as reals, so an
// integer seeks there as the real of the same value. An integer no double
// holds exactly (2^63 - 1 rounds up to 2^63, past every integer) stays an
// integer: the key comparison orders it exactly against the stored reals,
// where its rounded real would match or pass a neighbour.

#include <cstdint>
#include <optional>

namespace qv::exec {

inline std::optional<double> exact_real(std::int64_t i) {
  const double r = static_cast<double>(i);
  if (r >= -9223372036854775808.0 && r < 9223372036854775808.0 && static_cast<std::int64_t>(r) == i) return r;
  return std::nullopt;
}

}  // namespace qv::exec
