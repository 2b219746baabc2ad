// What INSERT, UPDATE and DELETE check on their target: CHECK constraints,
// view bodies, view updates, index hints; and the uniqueness failure texts.
#include "sql/binder.h"

namespace qv::sql {

ParseResult<BoundSelect> Binder::bind_view_body(const TableInfo&, Span) {
  return parse_fail(ParseError::unsupported("statement kind", Span{}));
}

ParseResult<std::optional<BoundSource::IndexHint>> Binder::check_target_index_hint(
    const std::vector<BoundSource>&, SourceId, const std::vector<BoundIndexExprs>&, const BoundExpr*,
    const std::vector<BoundSource>&) {
  return std::optional<BoundSource::IndexHint>();
}

ParseResult<std::vector<BoundCheck>> Binder::bind_checks(const std::vector<CheckInfo>& checks) {
  if (checks.empty()) return std::vector<BoundCheck>();
  return parse_fail(ParseError::unsupported("statement kind", Span{}));
}

namespace dml {

std::pair<std::uint32_t, std::string> rowid_message(const TableInfo&) { return {kConstraintRowid, {}}; }

std::string unique_message(const TableInfo&, const IndexInfo&) { return {}; }

ParseResult<void> check_view_update(const TableInfo&, const std::vector<std::string>&) { return {}; }

void apply_order_and_limit(BoundSelect&, const std::vector<BoundOrderTerm>&, const OptionalExpr&,
                           const OptionalExpr&) {}

}  // namespace dml
}  // namespace qv::sql
