/*
 * Translates the logical row number to its physical one once, then copies the columns in order as
 * owned values; a failed read returns the error instead of a partial row.
 */
#include "exec/join/joined_rows.h"

namespace qv::exec::join {

Result<OwnedRow> joined_rows(const Batch& batch, std::uint64_t row, std::uint64_t width) {
  OwnedRow out;
  out.reserve(width);
  const std::uint64_t physical = batch.physical(row);
  for (std::uint64_t c = 0; c < width; ++c) {
    if (c >= batch.columns.size()) {
      out.emplace_back();
      continue;
    }
    QV_TRY(Datum d, batch.columns[c].at(physical));
    out.push_back(OwnedDatum::from_datum(d));
  }
  return out;
}

}  // namespace qv::exec::join
