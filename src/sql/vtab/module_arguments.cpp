/*
 * Finds a shadow table's root by scanning the list from its first entry.
 */
#include "sql/vtab/module_arguments.h"

namespace qv::sql::vtab {

std::optional<std::uint32_t> ModuleArguments::shadow(std::string_view name) const {
  for (const ShadowTable& entry : shadow_tables) {
    if (entry.name == name) return entry.root;
  }
  return std::nullopt;
}

}  // namespace qv::sql::vtab
