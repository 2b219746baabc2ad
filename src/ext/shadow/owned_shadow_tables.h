#pragma once
// Which shadow tables a virtual table owns. An entry without a prefix names a
// table the virtual table created from its template: it is a shadow table of
// that virtual table and goes when the virtual table is dropped. An entry with
// a prefix names a table adopted from elsewhere (another full-text table's
// index that fts5vocab reads, an external content table): it belongs to its
// owner, so it is no shadow table of the adopter and a DROP of the adopter
// leaves it, even when an ordinary table happens to carry the name the
// adopter's own name and the suffix would make.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ext/shadow_table_spec.h"

namespace qv::shadow {

// The table a shadow-table entry of the virtual table `table` stands for:
// `<base>_<suffix>`, the base being the entry's prefix when it has one and
// `table` otherwise; the base alone when the suffix is empty.
std::string spec_table_name(std::string_view table, const vtab::ShadowTableSpec& spec);

// The ASCII-folded names of the shadow tables `table` owns, in the module's order:
// adopted entries, empty suffixes and a name equal to the table's own are left out.
std::vector<std::string> owned_shadow_names(std::string_view table, std::span<const vtab::ShadowTableSpec> specs);

// Whether `name` (ASCII case-insensitive) is a shadow table `table` owns.
bool owns_shadow_table(std::string_view table, std::span<const vtab::ShadowTableSpec> specs, std::string_view name);

}  // namespace qv::shadow
