// What the engine state answers about itself: its trees' sizes in bytes,
// the main pool's figures, a warm-up of every leaf, the last index build's
// stage times, and the defensive switch.
#include <cstdio>

#include "engine/plan_cache.h"
#include "engine/state.h"
#include "engine/vtab/modules.h"

namespace qv::engine {

std::optional<std::uint64_t> DatabaseState::byte_size(std::uint64_t tree_id) const {
  const std::optional<std::uint64_t> leaves = catalog_trees_.leaf_count(tree_id);
  if (!leaves) return std::nullopt;
  const std::uint64_t page_size = storage_->database().page_size();
  if (page_size != 0 && *leaves > UINT64_MAX / page_size) return UINT64_MAX;
  return *leaves * page_size;
}

pool::PoolStats DatabaseState::pool_stats() const { return storage_->database().pool().stats(); }
std::uint64_t DatabaseState::dirty_pages() const { return storage_->database().pool().dirty_pages(); }
std::uint64_t DatabaseState::frames_resident() const { return storage_->database().pool().resident(); }

Result<void> DatabaseState::warm() {
  pool::Pool& pool = database().pool();
  const tree::LeafVisitor keep_going = [](const tree::LeafRef&) -> Result<bool> { return true; };
  for (auto& [tree_id, open] : catalog_trees_.open())
    if (open.tree) QV_TRY_VOID(open.tree->visit_leaves(pool, keep_going));
  return {};
}

std::string DatabaseState::build_stages_text() const {
  static constexpr const char* kPieces[] = {"scan ",  " ms, sort ",    " ms, unique ", " ms, flatten ",
                                            " ms, pack ", " ms, catalog ", " ms, seal "};
  std::string line;
  for (std::size_t i = 0; i < build_stages_.size(); ++i) {
    char number[64];
    std::snprintf(number, sizeof number, "%.1f", static_cast<double>(build_stages_[i]) / 1'000'000.0);
    line += kPieces[i];
    line += number;
  }
  return line + " ms";
}

void DatabaseState::set_defensive(bool on) {
  if (on != settings_.defensive) plans().clear();
  settings_.defensive = on;
  modules().registry.policy_mut().defensive = on;
}

}  // namespace qv::engine
