// Triggers a write fires, bound into the statement, and the check of a trigger being created.
#include "sql/binder.h"

namespace qv::sql {
namespace {
ParseError not_yet() { return ParseError::unsupported("statement kind", Span{}); }
}  // namespace

ParseResult<std::vector<BoundTrigger>> Binder::bind_triggers(const TableInfo&, const catalog_view::TriggerEvent&,
                                                             const std::vector<std::string>&) {
  return std::vector<BoundTrigger>();
}
ParseResult<std::vector<BoundTrigger>> Binder::bind_foreign_key_triggers(const TableInfo&,
                                                                         const catalog_view::TriggerEvent&,
                                                                         const std::vector<std::string>&) {
  return std::vector<BoundTrigger>();
}
ParseResult<BoundTrigger> Binder::bind_trigger(const TriggerInfo&, const TableInfo&) { return parse_fail(not_yet()); }
ParseResult<std::vector<BoundTrigger>> Binder::bind_replace_delete_triggers(const TableInfo&, ConflictResolution) {
  return std::vector<BoundTrigger>();
}
ParseResult<std::vector<BoundTrigger>> Binder::bind_update_triggers(const TableInfo&,
                                                                    const std::vector<BoundAssignment>&) {
  return std::vector<BoundTrigger>();
}
ParseResult<std::vector<std::string>> Binder::changed_with_generated(const TableInfo&,
                                                                     const std::vector<std::string>& changed) {
  return changed;
}
ParseResult<void> Binder::check_trigger(const TriggerInfo&, const TableInfo&) { return parse_fail(not_yet()); }

}  // namespace qv::sql
