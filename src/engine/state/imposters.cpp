/*
 * Holds read views of index trees in a list and adds them to the open trees and tables a schema
 * load passes in, each taking the place of what had its tree id or folded name.
 */
#include "engine/state/imposters.h"

#include <algorithm>
#include <utility>

#include "tree/tree.h"

namespace qv::engine {

void Imposters::declare(std::string_view name, Imposter imposter) {
  std::erase_if(imposters_, [&](const Imposter& i) { return i.table.name == name; });
  imposters_.push_back(std::move(imposter));
}

bool Imposters::is_tree(std::uint64_t tree_id) const {
  return std::ranges::any_of(imposters_, [&](const Imposter& i) { return i.table.root == tree_id; });
}

void Imposters::open_trees(std::map<std::uint64_t, OpenTree>& opened) const {
  for (const Imposter& imposter : imposters_) {
    const auto index = opened.find(imposter.index_tree);
    if (index == opened.end()) continue;
    OpenTree copy;
    // The copy has its own owner, so the index's entry and the imposter's can stand in the map
    // side by side.
    copy.tree = std::make_unique<tree::PagedTree>(*index->second.tree);
    copy.layout = imposter.layout;
    opened.insert_or_assign(imposter.table.root, std::move(copy));
  }
}

void Imposters::merge_into(std::vector<sql::TableInfo>& tables) const {
  for (const Imposter& imposter : imposters_) {
    std::erase_if(tables, [&](const sql::TableInfo& t) { return t.folded == imposter.table.folded; });
    tables.push_back(imposter.table);
  }
}

}  // namespace qv::engine
