/*
 * Stores each list in its node's fixed cell, or in a side map once it outgrows the cell. The
 * length in the cell decides where a list is read, so both places must change together.
 */
#include "retrieval/hnsw/flat_lists.h"

#include <algorithm>

namespace qv::retrieval::hnsw {

void FlatLists::resize(std::size_t nodes) {
  // Dropped nodes must lose their long lists too, or the entries would linger in the map. New
  // cells are zeroed, which means length 0.
  for (std::size_t i = nodes; i < nodes_; ++i) longer_.erase(static_cast<std::uint32_t>(i));
  cells_.resize(nodes * stride_, 0);
  nodes_ = nodes;
}

void FlatLists::assign(std::size_t node, std::span<const std::uint32_t> ids) {
  if (node >= nodes_) resize(node + 1);
  std::uint32_t* cell = cells_.data() + node * stride_;
  const auto key = static_cast<std::uint32_t>(node);
  // The ids may be this node's own list: they are copied before it changes.
  if (ids.size() > cap()) {
    std::vector<std::uint32_t> copy(ids.begin(), ids.end());
    longer_[key] = std::move(copy);
  } else {
    std::copy(ids.begin(), ids.end(), cell + 1);
    // The old length still tells whether a long list exists, so the new one is written last.
    if (cell[0] > cap()) longer_.erase(key);
  }
  cell[0] = static_cast<std::uint32_t>(ids.size());
}

void FlatLists::push_back(std::size_t node, std::uint32_t id) {
  if (node >= nodes_) resize(node + 1);
  std::uint32_t* cell = cells_.data() + node * stride_;
  const std::size_t length = cell[0];
  if (length < cap()) {
    cell[1 + length] = id;
  } else {
    std::vector<std::uint32_t>& list = longer_[static_cast<std::uint32_t>(node)];
    // With cap 4, the fifth id moves the four from the cell; later ids just append.
    if (length == cap()) list.assign(cell + 1, cell + 1 + length);
    list.push_back(id);
  }
  cell[0] = static_cast<std::uint32_t>(length + 1);
}

std::uint64_t FlatLists::edge_count() const {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < nodes_; ++i) n += cells_[i * stride_];
  return n;
}

std::span<const std::uint32_t> FlatLists::long_list(std::size_t node) const {
  const auto found = longer_.find(static_cast<std::uint32_t>(node));
  if (found == longer_.end()) return {};
  return found->second;
}

}  // namespace qv::retrieval::hnsw
