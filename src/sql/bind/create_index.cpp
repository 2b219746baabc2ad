// CREATE INDEX, also USING a vector index module with its WITH settings.
#include "sql/binder.h"

namespace qv::sql {

ParseResult<BoundDirective> Binder::bind_create_index(const ParsedStatement::CreateIndex&) {
  return parse_fail(ParseError::unsupported("this statement is not implemented yet", Span{}));
}

ParseResult<std::vector<IndexKeyColumn>> Binder::bind_index_key_columns(const TableInfo&,
                                                                        const std::vector<IndexedColumn>&) const {
  return std::vector<IndexKeyColumn>{};
}

}  // namespace qv::sql
