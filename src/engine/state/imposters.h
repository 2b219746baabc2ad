#pragma once
// Imposters: the imposter tables declared on one database state. An
// imposter is a read view of an index tree of the main database as if it
// were a WITHOUT ROWID table whose columns are the index entry's (the key
// columns, then the table row's identity) and whose primary key is all of
// them. They live in the state, never in the file, until they are cleared;
// each reads a copy of its index tree's handle, taken afresh whenever the
// schema is loaded, under a tree id of its own (its definition's root).
// Declaring one is declare_imposter's (imposter/imposter.h); this holds
// them, and the schema load takes their trees and tables from here.

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/state/open_tree.h"
#include "sql/bound/schema_info.h"

namespace qv::exec {
struct TreeLayout;
}

namespace qv::engine {

class Imposters {
 public:
  // One imposter: its definition (its root the imposter's tree id), the
  // layout its rows are read in and the stored tree id of the index it shows.
  struct Imposter {
    sql::TableInfo table;
    std::shared_ptr<const exec::TreeLayout> layout;
    std::uint64_t index_tree = 0;
  };

  bool empty() const { return imposters_.empty(); }
  void clear() { imposters_.clear(); }
  // Adds the imposter declared under the name, replacing one declared under it before.
  void declare(std::string_view name, Imposter imposter);
  // Takes the newest one back out (a schema load with it failed).
  void drop_newest() { imposters_.pop_back(); }
  // Whether the tree id is an imposter's (its pages are its index's).
  bool is_tree(std::uint64_t tree_id) const;
  // Enters each imposter's tree, a copy of its index tree's handle, among the
  // trees a schema load opened; one whose index is not among them is left out.
  void open_trees(std::map<std::uint64_t, OpenTree>& opened) const;
  // Puts each imposter's definition among the tables, in place of a table of its name.
  void merge_into(std::vector<sql::TableInfo>& tables) const;

 private:
  std::vector<Imposter> imposters_;
};

}  // namespace qv::engine
