// INSERT binding.
#include "sql/binder.h"

namespace qv::sql {

ParseResult<BoundInsert> Binder::bind_insert(const Insert&) {
  return parse_fail(ParseError::unsupported("statement kind", Span{}));
}

}  // namespace qv::sql
