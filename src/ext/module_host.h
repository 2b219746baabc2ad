#pragma once
// How a virtual-table module reaches the engine during one call (the host the
// module contract of vtab/module.h hands it): the page size, the shadow-table
// store and the catalog, each when the host has one. Never kept beyond the call.

#include <cstdint>
#include <optional>

namespace qv::shadow {
class ShadowStore;
}
namespace qv::sql {
class CatalogView;
}

namespace qv::vtab {

class ModuleHost {
 public:
  virtual ~ModuleHost() = default;
  // The database's page size when the host knows it (the engine's hosts do not).
  virtual std::optional<std::uint64_t> page_size() const { return std::nullopt; }
  // The host's shadow-table store, or none.
  virtual shadow::ShadowStore* shadow_store() { return nullptr; }
  // The connection's catalog, or none.
  virtual const sql::CatalogView* catalog() const { return nullptr; }
};

}  // namespace qv::vtab
