#pragma once
// INSERT literal lifting, for the plan cache: the literal numbers and strings
// of an INSERT's VALUES rows are taken out of its text and replaced by
// numbered parameters, so that texts differing only in their literals share
// one compiled statement. When every row has the same shape and only
// literals, the result is the one-row text and every row's values, run once
// per row. A text that does not fit gives none. Works on tokens, before any
// parsing; keeps no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::sql::lift {

// An integer, a real, or a text (UTF-8, without its quotes).
using LiftedValue = std::variant<std::int64_t, double, std::string>;

// The input with each lifted literal replaced by ?1, ?2, ... in text order.
struct Rewritten {
  std::string text;
  std::vector<LiftedValue> values;
  friend bool operator==(const Rewritten&, const Rewritten&) = default;
};

// The text up to VALUES followed by " (?1, ..., ?W)", and every row's W values, row after row.
struct BatchedRows {
  std::uint64_t width = 0;
  std::string text;
  std::vector<LiftedValue> values;
  friend bool operator==(const BatchedRows&, const BatchedRows&) = default;
};

using Lifted = std::variant<Rewritten, BatchedRows>;

inline constexpr std::size_t kMaxLiftedValues = 64;
inline constexpr std::size_t kMaxLiftedText = 65536;

std::optional<Lifted> lift_insert_literals(std::string_view sql);

}  // namespace qv::sql::lift
