// Directive binding: every statement kind but SELECT, INSERT, UPDATE and DELETE.
#include "sql/binder.h"

namespace qv::sql {

ParseResult<BoundDirective> Binder::bind_directive(const ParsedStatement&) {
  return parse_fail(ParseError::unsupported("statement kind", Span{}));
}

}  // namespace qv::sql
