#pragma once
// A column that a virtual-table module declares.

#include <string>
#include <string_view>

#include "value/affinity.h"

namespace qv::sql {

struct DeclaredColumn {
  std::string name;
  std::string declared_type;        // empty when untyped
  std::string collation = "binary";
  bool hidden = false;
  Affinity affinity = Affinity::Blob;

  // A visible column without a type.
  static DeclaredColumn visible(std::string_view name);
  // A hidden column without a type.
  static DeclaredColumn hidden_column(std::string_view name);
  // The column with the declared type replaced and the affinity taken from it.
  static DeclaredColumn typed(DeclaredColumn column, std::string_view type);

  friend bool operator==(const DeclaredColumn&, const DeclaredColumn&) = default;
};

}  // namespace qv::sql
