/*
 * Holds the fixed table of limits and the arrays of their current values. A Limit is in effect an
 * index into kRows, and a Limits is a shared pointer to an unchanging array indexed by the same
 * ordinal. Setting a value swaps in a changed copy, so other Limits objects that shared the old
 * array keep what they had.
 */
#include "base/limits.h"

#include <algorithm>
#include <array>

namespace qv {
namespace {

// Fields run name, description, default, hard maximum, minimum, ordinal. A row's position must
// equal its ordinal: row() indexes by position, while from_c_name goes through the ordinal field.
constexpr std::array<LimitRow, Limit::kCount> kRows = {{
    {"SQLITE_LIMIT_LENGTH", "Maximum size of any string, BLOB, or table row in bytes.", 1000000000, 2147483645, 0, 0},
    {"SQLITE_LIMIT_SQL_LENGTH", "Maximum length of one SQL statement in bytes.", 1000000000, 1073741824, 0, 1},
    {"SQLITE_LIMIT_COLUMN", "Maximum number of columns in a table, index, view, or result set.", 2000, 32767, 1, 2},
    {"SQLITE_LIMIT_EXPR_DEPTH", "Maximum depth of the parse tree for any expression.", 1000, 1000000, 0, 3},
    {"SQLITE_LIMIT_PARSER_DEPTH", "Maximum depth of the parser's own recursion.", 2500, 2147483647, 1, 4},
    {"SQLITE_LIMIT_COMPOUND_SELECT", "Maximum number of terms in a compound SELECT.", 500, 65536, 0, 5},
    {"SQLITE_LIMIT_VDBE_OP", "Maximum number of instructions in one compiled program.", 250000000, 2147483647, 1, 6},
    {"SQLITE_LIMIT_FUNCTION_ARG", "Maximum number of arguments to a SQL function.", 1000, 1000, 0, 7},
    {"SQLITE_LIMIT_ATTACHED", "Maximum number of attached databases.", 10, 125, 0, 8},
    {"SQLITE_LIMIT_LIKE_PATTERN_LENGTH", "Maximum length of a LIKE or GLOB pattern in bytes.", 50000, 1073741824, 1, 9},
    {"SQLITE_LIMIT_VARIABLE_NUMBER", "Maximum index number of any bound parameter.", 32766, 32766, 1, 10},
    {"SQLITE_LIMIT_TRIGGER_DEPTH", "Maximum depth of recursion for triggers.", 1000, 1000000, 1, 11},
    {"SQLITE_LIMIT_WORKER_THREADS", "Maximum number of auxiliary threads one prepared statement may start.", 0, 8, 0, 12},
    {"QUORVANDEL_LIMIT_CACHE_SIZE", "Maximum number of buffer pool frames PRAGMA cache_size may ask for.", 262144, 262144, 1, 13},
}};

// Must stay in ordinal order, since from_ordinal and from_c_name use the ordinal as an index here.
constexpr std::array<Limit, Limit::kCount> kAll = {
    Limit::Length,         Limit::SqlLength,  Limit::Column,       Limit::ExprDepth,
    Limit::ParserDepth,    Limit::CompoundSelect, Limit::VdbeOp,   Limit::FunctionArg,
    Limit::Attached,       Limit::LikePatternLength, Limit::VariableNumber, Limit::TriggerDepth,
    Limit::WorkerThreads,  Limit::CacheSize,
};

// Built on first use, and only once even when threads race to it. Later callers share the one
// array, so a default Limits costs no allocation.
const std::shared_ptr<const std::vector<std::int64_t>>& default_array() {
  static const auto array = [] {
    auto values = std::make_shared<std::vector<std::int64_t>>();
    values->reserve(Limit::kCount);
    for (const LimitRow& row : kRows) values->push_back(row.default_value);
    return std::shared_ptr<const std::vector<std::int64_t>>(std::move(values));
  }();
  return array;
}

}  // namespace

std::optional<Limit> Limit::from_ordinal(std::size_t ordinal) {
  if (ordinal >= kCount) return std::nullopt;
  return kAll[ordinal];
}

std::optional<Limit> Limit::from_c_name(std::string_view name) {
  for (const LimitRow& row : kRows) {
    if (row.c_name == name) return kAll[row.ordinal];
  }
  return std::nullopt;
}

std::span<const Limit> Limit::all() { return kAll; }

const LimitRow& Limit::row() const { return kRows[ordinal()]; }

// std::clamp needs minimum <= hard_max, which a new row must respect. For Attached, 500 becomes
// 125; for Column, 0 becomes 1.
std::int64_t Limit::clamp(std::int64_t value) const {
  const LimitRow& r = row();
  return std::clamp(value, r.minimum, r.hard_max);
}

Limits::Limits() : values_(default_array()) {}

// The values are stored without clamping, so get can return one outside its limit's range until
// set replaces it.
Limits Limits::from_values(std::vector<std::int64_t> values) {
  return Limits(std::make_shared<const std::vector<std::int64_t>>(std::move(values)));
}

std::int64_t Limits::get(Limit limit) const {
  const std::size_t at = limit.ordinal();
  return at < values_->size() ? (*values_)[at] : limit.default_value();
}

std::int64_t Limits::set(Limit limit, std::int64_t value) {
  // Read before the negative check and before the swap, so a query and a change both report the
  // old value.
  const std::int64_t previous = get(limit);
  if (value < 0) return previous;
  // The shared array is never written in place; the change goes to a copy that no other object can
  // see yet.
  auto copy = std::make_shared<std::vector<std::int64_t>>(*values_);
  const std::size_t at = limit.ordinal();
  if (at < copy->size()) (*copy)[at] = limit.clamp(value);
  values_ = std::move(copy);
  return previous;
}

bool Limits::permits_length(std::uint64_t length) const {
  // from_values can store a negative cap. Without the floor of 0, the cast to unsigned would turn
  // -1 into the largest 64-bit value and permit any length.
  const std::int64_t cap = std::max<std::int64_t>(get(Limit::Length), 0);
  return length <= static_cast<std::uint64_t>(cap);
}

}  // namespace qv
