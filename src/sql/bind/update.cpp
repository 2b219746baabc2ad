// UPDATE binding.
#include "sql/binder.h"

namespace qv::sql {

ParseResult<BoundUpdate> Binder::bind_update(const Update&) {
  return parse_fail(ParseError::unsupported("statement kind", Span{}));
}

}  // namespace qv::sql
