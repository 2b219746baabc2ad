// DELETE binding.
#include "sql/binder.h"

namespace qv::sql {

ParseResult<BoundDelete> Binder::bind_delete(const Delete&) {
  return parse_fail(ParseError::unsupported("statement kind", Span{}));
}

}  // namespace qv::sql
