#pragma once
// BuildStages: how long the last successful CREATE INDEX of a database
// state spent in each stage, in nanoseconds: collecting the entries (scan),
// sorting them, checking them for UNIQUE collisions, laying them out for
// the builder (flatten), building the tree (pack), writing the catalog
// entry, and loading the schema again (seal). A statement that builds
// nothing keeps them.

#include <array>
#include <cstdint>
#include <string>

namespace qv::engine {

struct BuildStages {
  // scan, sort, unique, flatten, pack, catalog, seal
  std::array<std::uint64_t, 7> nanos{};

  // "scan <ms> ms, sort <ms> ms, ..., seal <ms> ms", each to a tenth of a millisecond.
  std::string text() const;

  friend bool operator==(const BuildStages&, const BuildStages&) = default;
};

}  // namespace qv::engine
