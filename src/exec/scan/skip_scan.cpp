/*
 * Copies the leading values of each key the tree's skip walk reports into owned rows, gathered
 * into chunks before they go to the sink.
 */
#include "exec/scan/skip_scan.h"

namespace qv::exec::paged {

Result<void> skip_scan(tree::PagedTree& tree, pool::Pool& pool, std::uint64_t prefix, ops::collect::Sink& sink) {
  constexpr std::size_t kChunk = 2048;
  RowSet rows;
  rows.reserve(kChunk);
  bool stopped = false;
  QV_TRY_VOID(tree.skip_scan(pool, static_cast<std::size_t>(prefix), [&](std::span<const Datum> key) -> Result<bool> {
    OwnedRow row;
    for (std::size_t i = 0; i < prefix && i < key.size(); ++i) row.push_back(OwnedDatum::from_datum(key[i]));
    rows.push_back(std::move(row));
    if (rows.size() < kChunk) return true;
    QV_TRY(stopped, ops::collect::emit_rows(rows, sink));
    rows.clear();
    return !stopped;
  }));
  // The last, partial chunk: 5000 keys give two full chunks and then 904 rows here. After a stop
  // nothing more is pushed.
  if (!stopped && !rows.empty()) {
    QV_TRY(bool ignored, ops::collect::emit_rows(rows, sink));
    (void)ignored;
  }
  return {};
}

}  // namespace qv::exec::paged
