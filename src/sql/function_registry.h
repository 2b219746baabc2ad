#pragma once
// The registry of built-in SQL functions: from a function name to its family
// and one-byte code, the argument counts each code accepts, the function list,
// the volatility test of stored schema expressions and the lookup of functions
// the application registered. Pure functions over names and counts; no state.
//
// Names are compared byte for byte against lower-case names: callers pass the
// folded name. `is_volatile` and `lookup_external` fold for themselves.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/functions/aggregate_function.h"
#include "sql/functions/datetime_function.h"
#include "sql/functions/json_function.h"
#include "sql/functions/math_function.h"
#include "sql/functions/scalar_function.h"
#include "sql/functions/window_function.h"

namespace qv::sql {

// The codes that mean "not a function of this family".
inline constexpr ScalarFunction kScalarNone = static_cast<ScalarFunction>(kNoScalarFunction);
inline constexpr MathFunction kMathNone = static_cast<MathFunction>(kNoMathFunction);

// A function registered on the connection by the application or an extension.
struct ExternalFunction {
  static constexpr std::uint32_t kDirectOnly = 1u << 0;  // may only be used from top-level SQL
  static constexpr std::uint32_t kInnocuous = 1u << 8;   // may run in the schema without trusted_schema
  static constexpr std::uint32_t kDeterministic = 1u << 16;  // the same arguments always give the same result

  std::string name;              // folded
  std::int32_t arg_count = -1;   // negative: any number
  bool aggregate = false;
  std::uint32_t flags = 0;       // three bytes of flag bits

  friend bool operator==(const ExternalFunction&, const ExternalFunction&) = default;
};

// One row of the function list.
struct FunctionListRow {
  std::string name;
  std::string type;       // "s" scalar, "w" aggregate or window
  std::int64_t arg_count = 0;  // >= 0 exact; -1 any; -3 one or more; -4 two or more
  std::uint64_t flags = 0;
  friend bool operator==(const FunctionListRow&, const FunctionListRow&) = default;
};

namespace function {

inline constexpr std::uint64_t kAnyCount = UINT64_MAX;

ScalarFunction lookup_scalar(std::string_view folded);
JsonFunction lookup_json(std::string_view folded);
MathFunction lookup_math(std::string_view folded);
WindowFunction lookup_window(std::string_view folded);
AggregateFunction lookup_aggregate(std::string_view folded);
// The seven date and time names; none for every other name.
std::optional<DateTimeFunction> lookup_datetime(std::string_view folded);

// Whether a built-in code takes `n` arguments.
bool scalar_arity_ok(ScalarFunction code, std::uint64_t n);
bool json_arity_ok(JsonFunction code, std::uint64_t n);
bool datetime_arity_ok(DateTimeFunction code, std::uint64_t n);
// The (least, most) argument count of a math code.
std::pair<std::uint64_t, std::uint64_t> math_arity(MathFunction code);
// The counts of the window-function rows of the function list.
bool window_arity_ok(WindowFunction code, std::uint64_t n);
// The counts the function-call binder accepts for an aggregate written with an
// argument list (count(*) is the star form and is checked by the caller);
// External is never checked.
bool aggregate_arity_ok(AggregateFunction code, std::uint64_t n);

// Whether a call of this name with n arguments (or the star form) is an
// aggregate: min and max only with exactly one argument.
bool is_aggregate_call(std::string_view folded, std::uint64_t n, bool star);

// The first registration with the name and exactly n arguments, else the first
// with the name and any number, else none. The name is folded here.
const ExternalFunction* lookup_external(std::span<const ExternalFunction> entries, std::string_view name,
                                        std::uint64_t n);
// Whether any registered function goes by the name, whatever its argument count.
bool has_external_named(std::span<const ExternalFunction> entries, std::string_view name);

// Whether the name (any ASCII case) is a function whose value may change
// between calls with the same arguments.
bool is_volatile(std::string_view name);

// Every built-in function, sorted by name and then argument count.
std::vector<FunctionListRow> every_function();

// The message for a function this build cannot run (embedding functions), or none.
std::optional<std::string_view> needs_a_component(std::string_view folded);

}  // namespace function
}  // namespace qv::sql
