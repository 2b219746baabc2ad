#pragma once
// The hidden columns of a virtual table, the argument slots of a table-valued
// call, in column order, each with its affinity and the collation its name
// resolves to among the binder's collations (BINARY when it names none).

#include <cstdint>
#include <vector>

#include "sql/bound/schema_info.h"
#include "value/collation.h"

namespace qv::sql {
class Binding;

namespace bind {

// A hidden column of a virtual table: the argument slot of a table-valued call.
struct HiddenArgumentColumn {
  std::uint16_t position = 0;
  Affinity affinity = Affinity::Blob;
  Collation collation;
  friend bool operator==(const HiddenArgumentColumn&, const HiddenArgumentColumn&) = default;
};
std::vector<HiddenArgumentColumn> hidden_argument_columns(const TableInfo& table, const Binding& binder);

}  // namespace bind
}  // namespace qv::sql
