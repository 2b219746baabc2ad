#pragma once
// What the binder decides that the planner and the executor must decide the
// same way: the value of a numeric literal's text, the collation a registered
// name stands for, the affinity and collation a comparison runs under, and a
// result column's collation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/bound/bound.h"
#include "sql/parse_error.h"
#include "value/collation.h"

namespace qv::sql {

// A collation registered on the connection.
struct RegisteredCollation {
  std::string name;
  Collation collation;
};

namespace bind {

// An Integer literal's text (sign, "_" separators and 0x prefix allowed) as an
// Integer, or a Real when a decimal text does not fit 64 bits.
ParseResult<BoundExpr> integer_literal_value(std::string_view text, Span span);
// A Float literal's text ("_" separators allowed) as a double.
double real_literal_value(std::string_view text);
// A registered collation of that name (any ASCII case) first, then the built-ins.
std::optional<Collation> collation_by_name(const std::vector<RegisteredCollation>& collations, std::string_view name);

// The affinity and collation a comparison of `left` with `right` is evaluated under.
ComparisonRules comparison_rules(const BoundExpr& left, const BoundExpr& right);
// The rules of `operand IN (list)`: the operand's affinity; its collation, or
// a single constant item's.
namespace set_rules {
ComparisonRules in_list_rules(const BoundExpr& operand, const BoundExprList& list);
}  // namespace set_rules
namespace collation {
// The collation of a result column: explicit, else implicit, else BINARY.
Collation result_collation(const BoundExpr& expr);
}  // namespace collation
// Whether the JSON function's text is JSON (json(), json_array(), ...),
// which a JSON function taking it as an argument reads as itself, not as a string.
bool returns_json_text(JsonFunction func);

}  // namespace bind
}  // namespace qv::sql
