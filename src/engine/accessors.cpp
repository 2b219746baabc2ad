// What the engine state answers about itself: its trees' sizes, names,
// roots and write counters, the main pool's figures, a warm-up of every
// leaf, the last index build's stage times, and the defensive switch.
#include <algorithm>
#include <cstdio>

#include "engine/plan_cache.h"
#include "engine/state.h"
#include "engine/vtab/modules.h"
#include "vfs/path.h"

namespace qv::engine {
namespace {

template <typename T>
T saturating_add(T a, T b) {
  const T sum = a + b;
  return sum < a ? static_cast<T>(~T{0}) : sum;
}

void add_counters(tree::WriteCounters& total, const tree::WriteCounters& c) {
  for (auto [into, from] : {std::pair{&total.writes, c.writes}, std::pair{&total.deletes, c.deletes},
                            std::pair{&total.in_place_updates, c.in_place_updates}, std::pair{&total.splits, c.splits},
                            std::pair{&total.merges, c.merges}, std::pair{&total.compactions, c.compactions},
                            std::pair{&total.splices, c.splices}, std::pair{&total.cache_hits, c.cache_hits},
                            std::pair{&total.write_descents, c.write_descents}})
    *into = saturating_add(*into, from);
  for (auto [into, from] :
       {std::pair{&total.splice_time, c.splice_time}, std::pair{&total.materialise_time, c.materialise_time},
        std::pair{&total.rebuild_time, c.rebuild_time}, std::pair{&total.fitting_time, c.fitting_time},
        std::pair{&total.encoding_time, c.encoding_time}, std::pair{&total.make_room_time, c.make_room_time},
        std::pair{&total.make_room_split_time, c.make_room_split_time},
        std::pair{&total.make_room_nosplit_time, c.make_room_nosplit_time},
        std::pair{&total.make_room_decode_time, c.make_room_decode_time},
        std::pair{&total.make_room_choice_time, c.make_room_choice_time}})
    *into = saturating_add(*into, from);
}

}  // namespace

std::optional<std::uint64_t> DatabaseState::leaf_count(std::uint64_t tree_id) const {
  const auto it = trees_.find(tree_id);
  if (it == trees_.end() || !it->second.tree) return std::nullopt;
  return it->second.tree->leaf_count();
}

std::optional<std::uint64_t> DatabaseState::byte_size(std::uint64_t tree_id) const {
  const std::optional<std::uint64_t> leaves = leaf_count(tree_id);
  if (!leaves) return std::nullopt;
  const std::uint64_t page_size = storage_->database().page_size();
  if (page_size != 0 && *leaves > UINT64_MAX / page_size) return UINT64_MAX;
  return *leaves * page_size;
}

std::vector<std::uint64_t> DatabaseState::roots() const {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, open] : trees_) ids.push_back(id);
  std::ranges::sort(ids);
  return ids;
}

tree::WriteCounters DatabaseState::write_stats() const {
  tree::WriteCounters total;
  for (const auto& [id, open] : trees_)
    if (open.tree) add_counters(total, open.tree->counters());
  return total;
}

std::vector<std::pair<std::string, std::uint64_t>> DatabaseState::tree_identifiers() const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.emplace_back(utf8::lossy(entry.name), entry.tree_id);
  return out;
}

std::optional<std::uint64_t> DatabaseState::table_root(std::string_view name) const {
  if (!snapshot_) return std::nullopt;
  const std::vector<const sql::TableInfo*> tables = snapshot_->tables_of(0);
  for (const auto& [tree_id, open] : trees_) {
    if (!open.tree) continue;
    for (const sql::TableInfo* table : tables)
      if (table->root == tree_id && utf8::lossy(table->name) == name) return tree_id;
  }
  return std::nullopt;
}

pool::PoolStats DatabaseState::pool_stats() const { return storage_->database().pool().stats(); }
std::uint64_t DatabaseState::dirty_pages() const { return storage_->database().pool().dirty_pages(); }
std::uint64_t DatabaseState::frames_resident() const { return storage_->database().pool().resident(); }

Result<void> DatabaseState::warm() {
  pool::Pool& pool = database().pool();
  const tree::LeafVisitor keep_going = [](const tree::LeafRef&) -> Result<bool> { return true; };
  for (auto& [tree_id, open] : trees_)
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
