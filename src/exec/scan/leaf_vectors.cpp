/*
 * Builds column vectors for a sink, either lent from one leaf's page or gathered from owned rows.
 * The mask is tested against the output position i, while output[i] names the stored column, so
 * the two numbers must not be mixed. Masked or absent columns still get a NULL vector, which keeps
 * each batch as wide as the projection.
 */
#include "exec/scan/leaf_vectors.h"

#include <algorithm>

namespace qv::exec::paged {

bool ColumnMask::reads_all(std::uint64_t mask, std::uint64_t count) {
  std::uint64_t i = 0;
  while (i < count && i < 64 && (mask >> i & 1) != 0) ++i;
  // Reaching 64 is a yes too, since later columns have no bit; count 3 with mask 0b101 stops at 1
  // and gives false.
  return i == count || i == 64;
}

std::vector<std::uint64_t> all_columns(std::uint64_t n) {
  std::vector<std::uint64_t> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

std::uint64_t columns_needed(std::span<const std::uint64_t> output, const std::optional<std::uint64_t>& mask) {
  std::uint64_t needed = 0;
  // With output {4, 1} and mask 0b10 only column 1 counts, giving 2; UINT64_MAX stays as it is,
  // because adding 1 would wrap to 0.
  for (std::size_t i = 0; i < output.size(); ++i)
    if (ColumnMask::reads(mask, i)) needed = std::max(needed, output[i] == UINT64_MAX ? UINT64_MAX : output[i] + 1);
  return needed;
}

Result<std::vector<Vector>> leaf_vectors(const tree::LeafRef& leaf, std::span<const std::uint64_t> output,
                                         const std::optional<std::uint64_t>& mask) {
  std::vector<Vector> out;
  out.reserve(output.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    const std::uint64_t c = output[i];
    if (!ColumnMask::reads(mask, i) || c >= leaf.columns()) {
      out.push_back(Vector::constant(Datum::null()));
      continue;
    }
    QV_TRY(tree::MiniColumn column, leaf.column(static_cast<std::size_t>(c)));
    out.push_back(Vector::from_column(column, leaf.page()));
  }
  return out;
}

Result<bool> push_rows(std::span<const OwnedRow> rows, std::span<const std::uint64_t> output,
                       const std::optional<std::uint64_t>& mask, ops::collect::Sink& sink) {
  // Kept outside the loop so that the buffers' capacity is reused; they are cleared only after the
  // previous push has returned.
  std::vector<std::vector<Datum>> columns(output.size());
  for (std::size_t start = 0; start < rows.size(); start += kBatchRows) {
    const std::size_t n = std::min(kBatchRows, rows.size() - start);
    Batch batch;
    batch.rows = n;
    batch.columns.reserve(output.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
      if (!ColumnMask::reads(mask, i)) {
        batch.columns.push_back(Vector::constant(Datum::null()));
        continue;
      }
      std::vector<Datum>& column = columns[i];
      column.clear();
      for (std::size_t r = start; r < start + n; ++r)
        column.push_back(output[i] < rows[r].size() ? rows[r][output[i]].view() : Datum::null());
      batch.columns.push_back(Vector::values(column));
    }
    QV_TRY(bool stop, sink.push(batch));
    if (stop) return true;
  }
  return false;
}

}  // namespace qv::exec::paged
