#pragma once
// CatalogTrees: a database's catalog and the trees it names. It holds the
// catalog tree (stored tree id 1) and the layout its rows are read in, the
// catalog entries in entry order, the open trees by stored tree id, the
// trees a DROP of the running batch took out of the open set (an undo may
// still need them; the commit gives their pages back), and the catalog
// snapshot the binder sees. Reading the catalog, opening the trees it
// names and writing entries go through the batch's log and the pool, and
// are DatabaseState's (state.cpp); this holds them and answers what they are.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/schema_entry.h"
#include "catalog/snapshot.h"
#include "engine/state/open_tree.h"
#include "pool/pool.h"
#include "tree/tree.h"

namespace qv::exec {
struct TreeLayout;
}

namespace qv::engine {

class CatalogTrees {
 public:
  // The catalog entries: (entry id, entry), in entry order.
  using Entries = std::vector<std::pair<std::int64_t, paged::SchemaEntry>>;

  CatalogTrees();

  // The catalog tree; null before it is attached and after the trees are cleared.
  tree::PagedTree* catalog_tree() const { return catalog_tree_.get(); }
  void set_catalog_tree(std::unique_ptr<tree::PagedTree> tree) { catalog_tree_ = std::move(tree); }
  // The catalog tree handed over (to a state that takes this one's file); none left here.
  std::unique_ptr<tree::PagedTree> take_catalog_tree() { return std::move(catalog_tree_); }
  // How sqlite_schema reads the catalog rows.
  const std::shared_ptr<const exec::TreeLayout>& catalog_layout() const { return catalog_layout_; }

  Entries& entries() { return entries_; }
  const Entries& entries() const { return entries_; }

  const std::shared_ptr<const CatalogSnapshot>& snapshot() const { return snapshot_; }
  void set_snapshot(std::shared_ptr<const CatalogSnapshot> snapshot) { snapshot_ = std::move(snapshot); }

  // The open trees and those the batch dropped, by stored tree id.
  std::map<std::uint64_t, OpenTree>& open() { return trees_; }
  const std::map<std::uint64_t, OpenTree>& open() const { return trees_; }
  std::map<std::uint64_t, OpenTree>& dropped() { return dropped_; }
  const std::map<std::uint64_t, OpenTree>& dropped() const { return dropped_; }
  // The catalog tree for its id, else the open tree of the stored id; null when none is open.
  tree::PagedTree* tree(std::uint64_t tree_id) const;
  // The tree of that id a DROP of the batch forgot; null when there is none.
  tree::PagedTree* dropped_tree(std::uint64_t tree_id) const;
  // The layout of an open tree (the catalog's included); null when none is open.
  std::shared_ptr<const exec::TreeLayout> layout(std::uint64_t tree_id) const;
  // Takes a tree out of the open set when its catalog entry goes: it waits
  // among the dropped ones until the batch ends.
  void forget(std::uint64_t tree_id);
  // Nothing of the old pool kept: no catalog tree, no open or dropped trees.
  void close_trees();

  // ---- what the trees answer (none for a tree not open)
  // A tree not counted yet is counted first (PagedTree::count); none when
  // that fails.
  std::optional<std::uint64_t> leaf_count(std::uint64_t tree_id, pool::Pool& pool) const;
  std::vector<std::uint64_t> roots() const;  // ascending
  tree::WriteCounters write_stats() const;   // every open tree's counters summed, saturating
  // (name, stored tree id) of every catalog entry, in entry order; names
  // with invalid UTF-8 replaced by U+FFFD.
  std::vector<std::pair<std::string, std::uint64_t>> tree_identifiers() const;
  // The tree id of the main database's table of exactly that name (case
  // counts) whose tree is open; the lowest such id when names repeat.
  std::optional<std::uint64_t> table_root(std::string_view name) const;
  // The trees a DROP of the running batch took out of the open set: their
  // pages stay theirs until the commit gives them back.
  std::vector<tree::PagedTree*> trees_awaiting_release();

 private:
  std::unique_ptr<tree::PagedTree> catalog_tree_;
  std::shared_ptr<const exec::TreeLayout> catalog_layout_;
  Entries entries_;
  std::map<std::uint64_t, OpenTree> trees_;
  std::map<std::uint64_t, OpenTree> dropped_;
  std::shared_ptr<const CatalogSnapshot> snapshot_;
};

}  // namespace qv::engine
