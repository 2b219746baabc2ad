/*
 * Serves node, rowid and parent lookups from in-memory maps and goes to the shadow tables on a
 * miss. Setters change just the maps and mark the key dirty, so later lookups see the new value
 * before sync has written it. Once the state is poisoned, sync and the setters that return a
 * result fail, while these lookups still read the shadow tables.
 */
#include "ext/vtab/rtree_buffer.h"

#include "ext/vtab/rtree_format.h"

namespace qv::rtree {

DbError poisoned() { return DbError::detailed(code::kMisuse, "the r-tree buffer is poisoned"); }

Result<std::optional<Value>> RTreeBuffer::read_through(vtab::ModuleHost& host, std::string_view suffix,
                                                       std::int64_t key) {
  QV_TRY(const std::optional<shadow::Row> row, tables_.read_row(host, suffix, key));
  // Index 0 is the key slot, which sync writes as null, so the payload sits at index 1. A missing
  // or too short row is no value, not an error.
  if (!row || row->size() < 2) return std::optional<Value>{};
  return std::optional<Value>((*row)[1]);
}

// An entry in the map wins even when it holds nullopt: that keeps a rowid cleared in this
// transaction gone while its shadow row still exists.
template <class T, class Convert>
Result<std::optional<T>> RTreeBuffer::cached(vtab::ModuleHost& host,
                                             std::map<std::int64_t, std::optional<T>> State::*map,
                                             std::string_view suffix, std::int64_t key, Convert convert) {
  {
    auto guard = state_.lock();
    if (!guard.broken()) {
      const auto& entries = (*guard).*map;
      if (const auto it = entries.find(key); it != entries.end()) return it->second;
    }
  }
  QV_TRY(const std::optional<Value> stored, read_through(host, suffix, key));
  std::optional<T> answer;
  if (stored) answer = convert(*stored);
  auto guard = state_.lock();
  // Misses are stored as nullopt too, so asking again for an absent key does not read the table
  // twice.
  if (!guard.broken()) ((*guard).*map).insert_or_assign(key, answer);
  return answer;
}

Result<std::optional<ByteVec>> RTreeBuffer::read_node(vtab::ModuleHost& host, std::int64_t n) {
  return cached<ByteVec>(host, &State::nodes, "node", n, [](const Value& v) -> std::optional<ByteVec> {
    if (!v.is_blob()) return std::nullopt;
    return ByteVec(v.span().begin(), v.span().end());
  });
}

namespace {
std::optional<std::int64_t> integer_of(const Value& v) {
  if (!v.is_integer()) return std::nullopt;
  return v.as_integer();
}
}  // namespace

Result<std::optional<std::int64_t>> RTreeBuffer::node_of_rowid(vtab::ModuleHost& host, std::int64_t rowid) {
  return cached<std::int64_t>(host, &State::rowids, "rowid", rowid, integer_of);
}

Result<std::optional<std::int64_t>> RTreeBuffer::parent_of(vtab::ModuleHost& host, std::int64_t n) {
  return cached<std::int64_t>(host, &State::parents, "parent", n, integer_of);
}

Result<void> RTreeBuffer::write_node(std::int64_t n, ByteVec blob) {
  auto guard = state_.lock();
  if (guard.broken()) return fail(poisoned());
  guard->nodes.insert_or_assign(n, std::move(blob));
  guard->dirty_nodes.insert(n);
  // Lets next_node_number count nodes that sync has not stored yet. Writing node 7 and then node 3
  // leaves 7.
  guard->max_node = std::max(n, guard->max_node.value_or(1));
  return {};
}

Result<void> RTreeBuffer::set_rowid_node(std::int64_t rowid, std::int64_t n) {
  auto guard = state_.lock();
  if (guard.broken()) return fail(poisoned());
  guard->rowids.insert_or_assign(rowid, n);
  guard->dirty_rowids.insert(rowid);
  guard->max_rowid = std::max(rowid, guard->max_rowid.value_or(0));
  return {};
}

// The dirty nullopt entry is a tombstone that sync turns into a row deletion. The buffered
// max_rowid is not lowered.
Result<void> RTreeBuffer::clear_rowid(std::int64_t rowid) {
  auto guard = state_.lock();
  if (guard.broken()) return fail(poisoned());
  guard->rowids.insert_or_assign(rowid, std::nullopt);
  guard->dirty_rowids.insert(rowid);
  return {};
}

Result<void> RTreeBuffer::set_parent(std::int64_t n, std::int64_t parent) {
  auto guard = state_.lock();
  if (guard.broken()) return fail(poisoned());
  guard->parents.insert_or_assign(n, parent);
  guard->dirty_parents.insert(n);
  return {};
}

void RTreeBuffer::store_aux(std::int64_t rowid, std::vector<Value> values) {
  auto guard = state_.lock();
  if (guard.broken()) return;
  guard->aux.insert_or_assign(rowid, std::move(values));
}

std::optional<std::vector<Value>> RTreeBuffer::aux_of(std::int64_t rowid) {
  auto guard = state_.lock();
  if (guard.broken()) return std::nullopt;
  const auto it = guard->aux.find(rowid);
  if (it == guard->aux.end()) return std::nullopt;
  return it->second;
}

// Covers just the rowids set since the last clear, not those that exist in the shadow table alone.
std::optional<std::int64_t> RTreeBuffer::max_rowid() {
  auto guard = state_.lock();
  if (guard.broken()) return std::nullopt;
  return guard->max_rowid;
}

// The blob length of the root, node 1, decides the size, so a table keeps its node size even if
// the page size differs later. A new size is computed when no root with a full four-byte header
// can be read.
std::size_t RTreeBuffer::node_size(vtab::ModuleHost& host, std::size_t d) {
  if (auto root = read_node(host, 1); root && *root && (*root)->size() >= 4) return (*root)->size();
  return new_node_size(d, host.page_size());
}

// Returns the highest number in use, not a free one: with stored nodes up to 5 and node 8
// buffered, the result is 8.
std::int64_t RTreeBuffer::next_node_number(vtab::ModuleHost& host) {
  std::int64_t stored = 1;
  if (auto largest = tables_.max_rowid(host, "node")) stored = *largest;
  auto guard = state_.lock();
  if (guard.broken()) return stored;
  return std::max(stored, guard->max_node.value_or(1));
}

Result<void> RTreeBuffer::sync(vtab::ModuleHost& host) {
  auto guard = state_.lock();
  if (guard.broken()) return fail(poisoned());
  State& s = *guard;
  for (const std::int64_t n : s.dirty_nodes) {
    const auto it = s.nodes.find(n);
    if (it == s.nodes.end() || !it->second) continue;
    QV_TRY(Value blob, Value::owned_blob(*it->second));
    QV_TRY_VOID(tables_.write_row(host, "node", n, {Value::null(), std::move(blob)}));
  }
  // Each dirty set is emptied after its whole group is written, so a failure part-way leaves that
  // group marked for the next sync. The maps stay filled as a cache.
  s.dirty_nodes.clear();
  for (const std::int64_t rowid : s.dirty_rowids) {
    const auto it = s.rowids.find(rowid);
    if (it == s.rowids.end() || !it->second) {
      QV_TRY_VOID(tables_.delete_row(host, "rowid", rowid));
      continue;
    }
    // The row is the key slot, the node number, then the auxiliary values: two of those make a row
    // of four.
    shadow::Row row{Value::null(), Value::integer(*it->second)};
    if (const auto aux = s.aux.find(rowid); aux != s.aux.end()) {
      row.insert(row.end(), aux->second.begin(), aux->second.end());
    } else if (auxiliary_count_ > 0) {
      // A row whose entry only moved keeps the values already stored with it.
      QV_TRY(const std::optional<shadow::Row> stored, tables_.read_row(host, "rowid", rowid));
      if (stored && stored->size() > 2) row.insert(row.end(), stored->begin() + 2, stored->end());
    }
    QV_TRY_VOID(tables_.write_row(host, "rowid", rowid, row));
  }
  s.dirty_rowids.clear();
  for (const std::int64_t n : s.dirty_parents) {
    const auto it = s.parents.find(n);
    if (it == s.parents.end() || !it->second) continue;
    QV_TRY_VOID(tables_.write_row(host, "parent", n, {Value::null(), Value::integer(*it->second)}));
  }
  s.dirty_parents.clear();
  return {};
}

// Also resets the highest node number and rowid, but leaves a poisoned buffer poisoned.
void RTreeBuffer::clear() {
  auto guard = state_.lock();
  if (guard.broken()) return;
  *guard = State{};
}

}  // namespace qv::rtree
