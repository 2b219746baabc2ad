#pragma once
// The adjacency lists of one layer in one array of fixed stride: node i's
// cell starts at i * stride with the list's length, then its ids. A search
// finds a node's list with one multiplication and reads it from one place,
// and the lists of neighbouring nodes lie side by side. A list longer than
// the cell (only a stored or applied list can be) is kept apart, its length
// still in the cell, so one such list costs no room in the others.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "retrieval/hnsw/prefetch.h"

namespace qv::retrieval::hnsw {

class FlatLists {
 public:
  // Cells of room for `cap` ids each.
  explicit FlatLists(std::size_t cap = 0) : stride_(cap + 1) {}

  std::size_t size() const { return nodes_; }
  std::size_t cap() const { return stride_ - 1; }

  std::span<const std::uint32_t> operator[](std::size_t node) const {
    const std::uint32_t* cell = cells_.data() + node * stride_;
    if (cell[0] <= cap()) return {cell + 1, cell[0]};
    return long_list(node);
  }

  // Starts loading node's list into the cache.
  void prefetch(std::size_t node) const {
    if (node < nodes_) prefetch_line(cells_.data() + node * stride_);
  }

  // Nodes past the old size come with empty lists.
  void resize(std::size_t nodes);
  void assign(std::size_t node, std::span<const std::uint32_t> ids);
  void push_back(std::size_t node, std::uint32_t id);
  std::uint64_t edge_count() const;

 private:
  std::span<const std::uint32_t> long_list(std::size_t node) const;

  std::vector<std::uint32_t> cells_;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> longer_;  // lists past the cap
  std::size_t nodes_ = 0;
  std::size_t stride_;
};

}  // namespace qv::retrieval::hnsw
