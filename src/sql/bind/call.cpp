// Function calls: registered functions, the built-ins by family, and the
// checks on FILTER and argument counts.
#include "sql/binder.h"

namespace qv::sql {
namespace {

BoundExpr call(ScalarFunction func, BoundExprList arguments) {
  return BoundExpr::Function{func, std::move(arguments), Collation::Binary};
}

}  // namespace

ParseResult<BoundExpr> Binder::bind_call(ExprId id, const Expr::Function& node) {
  const Span span = ast_->expr_span(id);
  if (node.over) return bind_window_call(id, node);
  const std::string_view written = ast_->text(node.name);
  const std::string_view folded = ast_->folded(node.name);
  QV_TRY(auto verdict, authorize(AuthRequest{AuthRequest::Function{std::string(folded)}}, span));
  (void)verdict;
  const bool star = !node.arguments.has_value();
  static const std::vector<ExprId> kNoArguments;
  const std::vector<ExprId>& argument_ids = star ? kNoArguments : *node.arguments;
  const std::uint64_t n = argument_ids.size();

  if (const ExternalFunction* external = function::lookup_external(external_functions, folded, n)) {
    if (in_schema && (external->flags & ExternalFunction::kDirectOnly) != 0) {
      return parse_fail(ParseError::message(std::string(folded) + " may only be used from top-level SQL", span));
    }
    if (in_schema && !trusted_schema && (external->flags & ExternalFunction::kInnocuous) == 0) {
      return parse_fail(ParseError::message(std::string(folded) + " is not allowed in a schema", span));
    }
    if (external->aggregate) return parse_fail(ParseError::unsupported("aggregate functions", span));
    QV_TRY(auto arguments, bind_list(argument_ids));
    return BoundExpr::External{external->name, std::move(arguments)};
  }

  if (function::is_aggregate_call(folded, n, star)) return parse_fail(ParseError::unsupported("aggregate functions", span));
  if (node.filter && function::lookup_scalar(folded) != kScalarNone) {
    return parse_fail(
        ParseError::message("FILTER may not be used with non-aggregate " + std::string(written) + "()", span));
  }
  auto wrong_count = [&] { return parse_fail(bind::wrong_argument_count_error(folded, span)); };

  if (const auto datetime = function::lookup_datetime(folded)) {
    if (star || !function::datetime_arity_ok(*datetime, n)) return wrong_count();
    QV_TRY(auto arguments, bind_list(argument_ids));
    return BoundExpr::Time{*datetime, std::move(arguments)};
  }
  if (const MathFunction math = function::lookup_math(folded); math != kMathNone) {
    const auto [least, most] = function::math_arity(math);
    if (star || n < least || n > most) return wrong_count();
    QV_TRY(auto arguments, bind_list(argument_ids));
    return BoundExpr::Math{math, std::move(arguments)};
  }
  if (const JsonFunction json = function::lookup_json(folded); json != JsonFunction::None) {
    if (star || !function::json_arity_ok(json, n)) return wrong_count();
    QV_TRY(auto arguments, bind_list(argument_ids));
    return BoundExpr::Json{json, std::move(arguments)};
  }
  if (const ScalarFunction scalar = function::lookup_scalar(folded); scalar != kScalarNone) {
    if (star || !function::scalar_arity_ok(scalar, n)) return wrong_count();
    QV_TRY(auto arguments, bind_list(argument_ids));
    return call(scalar, std::move(arguments));
  }
  return parse_fail(bind::unknown_function_error(written, span));
}

}  // namespace qv::sql
