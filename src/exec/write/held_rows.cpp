/*
 * Queues rows as encoded bytes and hands them back first in, first out. Adding fills held_ and, at
 * the bound, moves it to the file as one run; reading drains the runs by run_at_, then the tail in
 * held_ by held_at_. All adds must come before the first read, because a spill clears held_
 * without resetting held_at_.
 */
#include "exec/write/held_rows.h"

#include <utility>
#include <variant>

#include "base/error.h"

namespace qv::exec::dml {

Result<void> HeldRows::add(const OwnedRow& row, TreeCatalog& catalog) {
  spill::encode_row(row, held_);
  ++count_;
  if (held_.size() < kHeldBytes) return {};
  if (!file_) {
    const std::shared_ptr<spill::Spill> target = catalog.spill();
    if (!target) return {};
    QV_TRY(std::unique_ptr<SpillFile> opened, target->open());
    file_ = std::move(opened);
  }
  QV_TRY(std::uint64_t offset, file_->append(held_));
  runs_.push_back(SpillRun{offset, held_.size()});
  // Cleared only once the append has succeeded and the run has recorded its length.
  held_.clear();
  return {};
}

Result<std::optional<OwnedRow>> HeldRows::next_owned() {
  while (run_at_ < runs_.size()) {
    if (!reader_) reader_.emplace(runs_[run_at_]);
    QV_TRY(std::optional<OwnedRow> row, reader_->next(*file_));
    if (row) return row;
    reader_.reset();
    ++run_at_;
  }
  if (held_at_ >= held_.size()) return std::optional<OwnedRow>();
  QV_TRY(spill::Decoded decoded, spill::decode_row(ByteSpan(held_).subspan(held_at_)));
  auto* row = std::get_if<spill::DecodedRow>(&decoded);
  if (!row) return fail(DbError::detailed(code::kCorrupt, "a held RETURNING row ends early"));
  held_at_ += row->taken;
  return std::optional<OwnedRow>(std::move(row->row));
}

Result<bool> HeldRows::next(std::vector<Datum>& out) {
  QV_TRY(std::optional<OwnedRow> row, next_owned());
  out.clear();
  if (!row) return false;
  // The views put in `out` point into current_, so the row must move there first.
  current_ = std::move(*row);
  for (const OwnedDatum& d : current_) out.push_back(d.view());
  return true;
}

Result<RowSet> HeldRows::take_all() {
  RowSet rows;
  // count_ includes rows already read, so this can reserve more than is left.
  rows.reserve(count_);
  while (true) {
    QV_TRY(std::optional<OwnedRow> row, next_owned());
    if (!row) break;
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace qv::exec::dml
