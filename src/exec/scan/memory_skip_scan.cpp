/*
 * Works in two passes: it first collects the position of each distinct prefix by repeated seeks,
 * then reads the key values at those positions and pushes them in chunks. Since nothing is pushed
 * until the first pass ends, a sink that stops early saves only reads of the second.
 */
#include "exec/scan/memory_skip_scan.h"

#include <algorithm>
#include <vector>

#include "exec/scan/memory_scan.h"

namespace qv::exec::scan {

Result<void> skip_scan(const tree::Tree& tree, std::uint64_t prefix, ops::collect::Sink& sink) {
  const std::size_t k = static_cast<std::size_t>(prefix);
  // The first row of each distinct prefix, found by seeking past the prefix each time.
  std::vector<tree::Position> groups;
  std::vector<OwnedDatum> key;
  std::vector<Datum> probe;
  QV_TRY(std::optional<tree::Position> at, tree.first_position());
  while (at) {
    groups.push_back(*at);
    QV_TRY_VOID(tree.key_at_into(*at, k, key));
    // The probe views the values in key, so it is rebuilt whenever key is overwritten. With k = 1
    // and keys 5, 5, 7, the seek past 5 lands on 7.
    probe.clear();
    for (const OwnedDatum& d : key) probe.push_back(d.view());
    QV_TRY(at, tree.seek_after(probe, *at));
  }
  std::vector<std::vector<Datum>> columns(k);
  for (std::size_t start = 0; start < groups.size(); start += kChunkRows) {
    const std::size_t n = std::min<std::size_t>(kChunkRows, groups.size() - start);
    for (auto& column : columns) column.clear();
    for (std::size_t g = start; g < start + n; ++g) {
      QV_TRY(tree::LeafRef leaf, tree.leaf(groups[g].leaf));
      for (std::size_t c = 0; c < k; ++c) {
        if (c >= leaf.columns()) {
          columns[c].push_back(Datum::null());
          continue;
        }
        QV_TRY(Datum d, leaf.value(groups[g].slot, c));
        columns[c].push_back(d);
      }
    }
    Batch batch;
    batch.rows = n;
    for (const auto& column : columns) batch.columns.push_back(Vector::values(column));
    QV_TRY(bool stop, sink.push(batch));
    // Leaves the loop rather than returning, so that the sink is still finished below.
    if (stop) break;
  }
  return sink.finish();
}

}  // namespace qv::exec::scan
