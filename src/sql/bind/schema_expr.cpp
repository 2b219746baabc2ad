// Stored schema expressions (DEFAULT, CHECK, generated columns, index keys and
// partial-index WHERE), parsed again and bound into each statement that needs them.
#include "sql/binder.h"

namespace qv::sql {
namespace {
ParseError not_yet() { return ParseError::unsupported("statement kind", Span{}); }
}  // namespace

ParseResult<BoundExpr> Binder::bind_schema_expr(std::string_view) { return parse_fail(not_yet()); }
ParseResult<BoundExpr> Binder::bind_default(std::string_view) { return parse_fail(not_yet()); }
ParseResult<std::optional<BoundExpr>> Binder::bind_generation(const std::vector<ColumnInfo>&, ColumnNumber) {
  return parse_fail(not_yet());
}
ParseResult<std::vector<BoundIndexExprs>> Binder::bind_index_exprs(const TableInfo&) { return parse_fail(not_yet()); }
ParseResult<std::vector<ColumnBoundExpr>> Binder::bind_not_null_defaults(const TableInfo&) {
  return parse_fail(not_yet());
}
ParseResult<std::vector<ColumnBoundExpr>> Binder::bind_virtual_generated_checks(const TableInfo&) {
  return parse_fail(not_yet());
}
ParseResult<BoundWriteDeclarations> Binder::bind_update_declarations(const TableInfo&) { return parse_fail(not_yet()); }

}  // namespace qv::sql
