/*
 * Builds shadow-table names from a module's entries and decides ownership by searching the list of
 * owned names, so listing and testing follow one rule.
 */
#include "ext/shadow/owned_shadow_tables.h"

#include "base/ascii.h"

namespace qv::shadow {

namespace {
std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii::lower(c);
  return out;
}
}  // namespace

// Keeps the case as given: table "Docs" with suffix "data" gives "Docs_data", and with prefix
// "src" it gives "src_data". Callers that compare names must fold them first.
std::string spec_table_name(std::string_view table, const vtab::ShadowTableSpec& spec) {
  std::string name(spec.prefix ? std::string_view(*spec.prefix) : table);
  if (!spec.suffix.empty()) name += "_" + spec.suffix;
  return name;
}

std::vector<std::string> owned_shadow_names(std::string_view table, std::span<const vtab::ShadowTableSpec> specs) {
  const std::string own = folded(table);
  std::vector<std::string> out;
  for (const vtab::ShadowTableSpec& spec : specs) {
    if (spec.prefix || spec.suffix.empty()) continue;
    std::string name = folded(spec_table_name(table, spec));
    if (name != own) out.push_back(std::move(name));
  }
  return out;
}

bool owns_shadow_table(std::string_view table, std::span<const vtab::ShadowTableSpec> specs, std::string_view name) {
  // Folded once up front, because the owned names come back already folded.
  const std::string wanted = folded(name);
  for (const std::string& owned : owned_shadow_names(table, specs)) {
    if (owned == wanted) return true;
  }
  return false;
}

}  // namespace qv::shadow
