#pragma once
// One shadow table a virtual-table module needs: `<table>_<suffix>`, created
// from the template (each '%' the virtual table's name) or, with a prefix, the
// existing table `<prefix>_<suffix>` adopted. A module lists them in
// `Module::shadow_tables` (vtab/module.h).

#include <optional>
#include <string>

namespace qv::vtab {

struct ShadowTableSpec {
  std::string suffix;
  std::string create_template;
  std::optional<std::string> prefix;
  friend bool operator==(const ShadowTableSpec&, const ShadowTableSpec&) = default;
};

}  // namespace qv::vtab
