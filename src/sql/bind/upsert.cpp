// ON CONFLICT clauses of an INSERT.
#include "sql/binder.h"

namespace qv::sql {

ParseResult<std::vector<BoundUpsert>> Binder::bind_upserts(const TableInfo&, const Insert& insert) {
  if (insert.upserts.empty()) return std::vector<BoundUpsert>();
  return parse_fail(ParseError::unsupported("statement kind", Span{}));
}

}  // namespace qv::sql
