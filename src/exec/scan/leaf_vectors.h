#pragma once
// A leaf's columns as a batch's vectors, and owned rows as value batches,
// under an output projection (one leaf column number per output column)
// and a column mask (output columns whose bit is clear read as NULL).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "exec/batch.h"
#include "exec/sort/collect.h"
#include "tree/tree.h"

namespace qv::exec::paged {

// Bit i set: output column i is read; columns 64 and above are always read.
struct ColumnMask {
  // Whether the mask reads every one of the first `count` output columns.
  static bool reads_all(std::uint64_t mask, std::uint64_t count);
  static bool reads(const std::optional<std::uint64_t>& mask, std::uint64_t position) {
    return !mask || position >= 64 || (*mask >> position & 1) != 0;
  }
};

// 0, 1, ..., n - 1.
std::vector<std::uint64_t> all_columns(std::uint64_t n);

// How many leading leaf columns a row must be decoded to for the columns read.
std::uint64_t columns_needed(std::span<const std::uint64_t> output, const std::optional<std::uint64_t>& mask);

// One vector per output column, borrowed from the leaf's page: an unread
// column, or one a shorter leaf (written before the column was added) does
// not hold, is a NULL constant.
Result<std::vector<Vector>> leaf_vectors(const tree::LeafRef& leaf, std::span<const std::uint64_t> output,
                                         const std::optional<std::uint64_t>& mask);

// The rows as value batches of at most 2048 rows, borrowed from them; true
// when the sink asked to stop.
Result<bool> push_rows(std::span<const OwnedRow> rows, std::span<const std::uint64_t> output,
                       const std::optional<std::uint64_t>& mask, ops::collect::Sink& sink);

}  // namespace qv::exec::paged
