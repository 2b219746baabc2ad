// Write targets, RETURNING, row-value assignments and the rows that feed a
// view's INSTEAD OF triggers.
#include "sql/binder.h"

namespace qv::sql {

ParseResult<TableHandle> Binder::resolve_write_target(std::optional<NameId>, NameId, Span,
                                                      const catalog_view::TriggerEvent&) {
  return parse_fail(ParseError::unsupported("statement kind", Span{}));
}

ParseResult<std::pair<TableHandle, SourceId>> Binder::bind_target_term(FromTermId, const catalog_view::TriggerEvent&) {
  return parse_fail(ParseError::unsupported("statement kind", Span{}));
}

SourceId Binder::add_target_source(std::string, TableHandle) { return 0; }

std::string Binder::insert_target_name(const Insert&) const { return {}; }

ParseResult<BoundExprList> Binder::bind_assigned_values(std::size_t, ExprId) {
  return parse_fail(ParseError::unsupported("statement kind", Span{}));
}

ParseResult<std::vector<BoundResultColumn>> Binder::bind_returning(const std::vector<ResultColumn>&) {
  return parse_fail(ParseError::unsupported("statement kind", Span{}));
}

ParseResult<void> Binder::check_returning_names(ExprId) { return {}; }

ParseResult<Box<BoundSelect>> Binder::view_write_select(const TableInfo&, OptionalExpr) { return Box<BoundSelect>(); }

void Binder::add_view_write_values(BoundSelect&, const std::vector<BoundSource>&, const std::vector<BoundAssignment>&) {}

}  // namespace qv::sql
