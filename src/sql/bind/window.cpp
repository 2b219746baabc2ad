// Window function binding: calls written with OVER.
#include "sql/binder.h"

namespace qv::sql {

ParseResult<BoundExpr> Binder::bind_window_call(ExprId id, const Expr::Function&) {
  return parse_fail(ParseError::unsupported("window functions", ast().expr_span(id)));
}

}  // namespace qv::sql
