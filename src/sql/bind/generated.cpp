// References to virtual generated columns, expanded into their stored expressions.
#include "sql/binder.h"

namespace qv::sql {

ParseResult<BoundExpr> Binder::bind_generated_column(SourceId, ColumnNumber) {
  return parse_fail(ParseError::unsupported("a reference to a virtual generated column", Span{}));
}
ParseResult<BoundExpr> Binder::bind_table_generated_column(const TableInfo&, SourceId, ColumnNumber) {
  return parse_fail(ParseError::unsupported("a reference to a virtual generated column", Span{}));
}

}  // namespace qv::sql
