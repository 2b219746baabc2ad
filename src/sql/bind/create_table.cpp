// CREATE TABLE with a column list.
#include "sql/binder.h"

namespace qv::sql {

ParseResult<BoundDirective> Binder::bind_create_table(const ParsedStatement::CreateTable&, const TableBody::Columns&) {
  return parse_fail(ParseError::unsupported("this statement is not implemented yet", Span{}));
}

ParseResult<void> Binder::check_column_collations(const std::vector<ColumnDef>&) const { return {}; }

}  // namespace qv::sql
