/*
 * Binds the position lookups to one snapshot of a plan's stages and layout.
 */
#include "exec/plan/outer_position.h"

#include <memory>

namespace qv::exec::chain {

correlate::Resolver outer_column_position(const std::vector<Stage>& stages, const RowLayout& layout) {
  struct Held {
    std::vector<Stage> stages;
    RowLayout layout;
  };
  // Shared, so copying the returned closure copies a pointer, not the stage vector.
  auto held = std::make_shared<const Held>(Held{stages, layout});
  return [held](sql::SourceId source, std::optional<sql::ColumnNumber> column) -> std::optional<std::uint64_t> {
    if (!column) return rowid_position(held->stages, held->layout, source);
    return column_position(held->stages, held->layout, source, *column);
  };
}

}  // namespace qv::exec::chain
