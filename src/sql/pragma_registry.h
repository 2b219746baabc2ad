#pragma once
// The PRAGMA names the SQL layer knows and the names of the result columns each
// one returns. Constant data; it only names, it decides nothing.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::sql {

struct PragmaSpec {
  std::string_view name;                    // lower case
  std::span<const std::string_view> columns;  // empty: one column named like the PRAGMA
  bool mark = true;  // false for the list PRAGMAs that take no table argument
};

namespace pragma_register {

// Every entry, sorted by the byte order of the names.
std::span<const PragmaSpec> entries();

// The entry of a PRAGMA name (ASCII case-insensitive, whole name); none when unknown.
std::optional<std::reference_wrapper<const PragmaSpec>> spec(std::string_view name);

// The result column names of a PRAGMA; empty for a name not in the registry.
std::vector<std::string> columns(std::string_view name);

}  // namespace pragma_register
}  // namespace qv::sql
