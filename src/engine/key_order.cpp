/*
 * Encodes each row's key columns with the target tree's own encoder and orders the rows by those
 * bytes, so the sort agrees with the tree's key order.
 */
#include "engine/key_order.h"

#include <algorithm>

#include "tree/tree.h"

namespace qv::engine {

void sort_into_key_order(pool::Pool& pool, std::uint64_t tree_id, const exec::BuiltLayout& built,
                         std::vector<tree::OwnedRow>& rows) {
  const tree::PagedTree keyer =
      tree::PagedTree::attach(pool, tree_id, 0, built.columns, built.layout.key_columns, 0, 0);
  std::vector<std::pair<ByteVec, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<tree::Datum> key;
    // A row shorter than the key is encoded from the columns it has.
    for (std::size_t c = 0; c < built.layout.key_columns && c < rows[i].size(); ++c) key.push_back(rows[i][c].view());
    keys.emplace_back(keyer.encode_key(key), i);
  }
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::is_sorted(keys.begin(), keys.end(), by_key)) return;
  std::stable_sort(keys.begin(), keys.end(), by_key);
  std::vector<tree::OwnedRow> sorted;
  sorted.reserve(rows.size());
  // Each key carries its row's old index, so rows move only once, after sorting.
  for (auto& [key, i] : keys) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

}  // namespace qv::engine
