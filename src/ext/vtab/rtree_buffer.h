#pragma once
// The write buffer and cache of one R-tree table, shared by the table and
// its cursors: nodes, rowid-to-leaf links and parent links read through to
// the shadow tables and cached, every change of the transaction kept until
// sync writes it out (nodes, then rowids, then parents, each in ascending
// order) or a rollback throws it away. One lock guards it; a holder that
// leaves half-way through an operation by an exception poisons it for good.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "base/guarded.h"
#include "base/result.h"
#include "ext/shadow/shadow_tables.h"
#include "ext/vtab/module.h"

namespace qv::rtree {

// MISUSE "the r-tree buffer is poisoned".
DbError poisoned();

class RTreeBuffer {
 public:
  RTreeBuffer(shadow::ShadowTables tables, std::size_t auxiliary_count)
      : tables_(std::move(tables)), auxiliary_count_(auxiliary_count) {}

  Result<std::optional<ByteVec>> read_node(vtab::ModuleHost& host, std::int64_t n);
  Result<void> write_node(std::int64_t n, ByteVec blob);
  Result<std::optional<std::int64_t>> node_of_rowid(vtab::ModuleHost& host, std::int64_t rowid);
  Result<void> set_rowid_node(std::int64_t rowid, std::int64_t n);
  Result<void> clear_rowid(std::int64_t rowid);
  Result<std::optional<std::int64_t>> parent_of(vtab::ModuleHost& host, std::int64_t n);
  Result<void> set_parent(std::int64_t n, std::int64_t parent);
  void store_aux(std::int64_t rowid, std::vector<Value> values);
  // The auxiliary values buffered for the rowid, if any (none when poisoned).
  std::optional<std::vector<Value>> aux_of(std::int64_t rowid);
  std::optional<std::int64_t> max_rowid();

  std::size_t node_size(vtab::ModuleHost& host, std::size_t d);
  std::int64_t next_node_number(vtab::ModuleHost& host);

  Result<void> sync(vtab::ModuleHost& host);
  // Forgets everything: changes not yet synced and the cache.
  void clear();

  const shadow::ShadowTables& tables() const { return tables_; }

 private:
  struct State {
    std::optional<std::int64_t> max_node;
    std::optional<std::int64_t> max_rowid;
    std::map<std::int64_t, std::optional<ByteVec>> nodes;
    std::map<std::int64_t, std::optional<std::int64_t>> rowids;
    std::map<std::int64_t, std::optional<std::int64_t>> parents;
    std::set<std::int64_t> dirty_nodes;
    std::set<std::int64_t> dirty_rowids;
    std::set<std::int64_t> dirty_parents;
    std::map<std::int64_t, std::vector<Value>> aux;
  };
  // The second value of the shadow row keyed `key`, read through the store.
  Result<std::optional<Value>> read_through(vtab::ModuleHost& host, std::string_view suffix, std::int64_t key);
  template <class T, class Convert>
  Result<std::optional<T>> cached(vtab::ModuleHost& host, std::map<std::int64_t, std::optional<T>> State::*map,
                                  std::string_view suffix, std::int64_t key, Convert convert);

  shadow::ShadowTables tables_;
  std::size_t auxiliary_count_;
  Guarded<State> state_;
};

}  // namespace qv::rtree
