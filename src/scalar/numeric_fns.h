#pragma once
// The bodies of the numeric, type, choice and system functions: abs, sign,
// round, random, typeof, coalesce/ifnull, nullif, iif, likelihood, min/max,
// the engine facts, sqlite_compileoption_used/get, subtype, rtreedepth and
// rtreenode; and the SplitMix64 step behind random() and randomblob().

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "value/collation.h"
#include "value/value.h"

namespace qv::numeric_fns {

using Args = std::span<const Value>;

// The SplitMix64 increment and finaliser; one step from state s is mix(s + kGoldenGamma).
inline constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

inline constexpr std::string_view kVersion = "3.53.4";
// "2025-08-13 12:00:00 " and 64 zeros.
std::string_view source_id();
// "fts5: 2026-09-08 00:00:00 quorvandel" and 54 zeros.
std::string_view fts5_source_id();

Value abs(Args args);
Value sign(Args args);
Value round(Args args);
// random(): one SplitMix64 step from the seed, read as a signed integer.
Value random(std::uint64_t seed);
Value type_of(Args args);
// coalesce and ifnull: the first argument that is not NULL.
Value first_not_null(Args args);
Value null_if(Args args, Collation collation);
Value iif(Args args);
Value likelihood(Args args);
// min (max clear) and max over two or more arguments.
Value min_max(Args args, Collation collation, bool max);
Value compile_option_used(Args args);
Value compile_option_get(Args args);
Value subtype(Args args);
Value rtree_depth(Args args);
Value rtree_node(Args args);

// The truth that iif gives its conditions: NULL false, numbers non-zero, text
// and blobs by their real value (a NaN is true).
bool is_true(const Value& value);
// x rounded to `places` decimal places (1 to 30) through its exact decimal expansion.
double round_to_places(double x, int places);

}  // namespace qv::numeric_fns
