/*
 * Supplies the error values that modules share and the default bodies for auxiliary functions and
 * writes, so a module that overrides neither reports an error instead of acting.
 */
#include "ext/vtab/module.h"

namespace qv::vtab {

DbError read_only() { return DbError::detailed(code::kError, "table may not be modified"); }

DbError module_error(std::string sentence) { return DbError::detailed(code::kMisuse, std::move(sentence)); }

Result<Value> VirtualCursor::auxiliary(ModuleHost&, std::string_view name, const std::vector<Value>&) {
  return fail(DbError::detailed(code::kError, "no such function: " + std::string(name)));
}

Result<std::optional<std::int64_t>> VirtualTable::update(ModuleHost&, const RowChange&) { return fail(read_only()); }

}  // namespace qv::vtab
