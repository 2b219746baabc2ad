// Scalar calls the binder looks at before binding them plainly: the
// likelihood hints and subtype(), which folds to a constant where the value's
// JSON-ness is known at bind time.
#include "sql/bind/binding.h"
#include "sql/bind_rules.h"

namespace qv::sql {
namespace {

// The subtype a value carries when it is JSON text.
constexpr std::int64_t kJsonSubtype = 74;  // 'J'

BoundExpr integer(std::int64_t value) { return BoundExpr{BoundExpr::Integer{value}}; }

// The JSON functions whose result may or may not be JSON text, depending on the data.
bool json_subtype_varies(JsonFunction func) { return func == JsonFunction::Extract || func == JsonFunction::Arrow; }

}  // namespace

bool Binding::returns_json_text(JsonFunction func) { return bind::returns_json_text(func); }

bool bind::returns_json_text(JsonFunction func) {
  switch (func) {
    case JsonFunction::Json:
    case JsonFunction::Array:
    case JsonFunction::Insert:
    case JsonFunction::Object:
    case JsonFunction::Patch:
    case JsonFunction::Remove:
    case JsonFunction::Replace:
    case JsonFunction::Set:
    case JsonFunction::Quote:
    case JsonFunction::ArrayInsert: return true;
    default: return false;
  }
}

ParseResult<void> Binding::check_likelihood(std::string_view folded, const std::vector<ExprId>& arguments, Span span) {
  const bool likelihood = folded == "likelihood";
  if (arguments.size() != (likelihood ? 2u : 1u)) return parse_fail(bind::wrong_argument_count_error(folded, span));
  if (!likelihood) return {};
  const auto* literal = ast_->expr(arguments[1]).as<Literal>();
  if (literal != nullptr && literal->kind == Literal::Kind::Float) {
    const double x = bind::real_literal_value(literal->bytes);
    if (x >= 0.0 && x <= 1.0) return {};
  }
  return parse_fail(ParseError::message("second argument to likelihood() must be a constant between 0.0 and 1.0", span));
}

ParseResult<BoundExpr> Binding::bind_subtype(ExprId argument) {
  QV_TRY(auto bound, bind_expr(argument));
  if (const auto* json = bound.as<BoundExpr::Json>()) {
    if (json_subtype_varies(json->func)) {
      BoundExprList arguments;
      arguments.push_back(std::move(bound));
      return BoundExpr{BoundExpr::Function{ScalarFunction::Subtype, std::move(arguments), Collation::Binary}};
    }
    return integer(returns_json_text(json->func) ? kJsonSubtype : 0);
  }
  if (const auto* aggregate = bound.as<BoundExpr::Aggregate>(); aggregate && aggregate->slot < lists.aggregates.size()) {
    const AggregateFunction func = lists.aggregates[aggregate->slot].func;
    const bool json = func == AggregateFunction::JsonGroupArray || func == AggregateFunction::JsonGroupObject;
    return integer(json ? kJsonSubtype : 0);
  }
  return integer(0);
}

}  // namespace qv::sql
