/*
 * Both readers answer a null pointer past the end; a list lends its own rows, while a held row is
 * moved into current_, overwriting the one before.
 */
#include "exec/write/source_rows.h"

#include <optional>
#include <utility>

namespace qv::exec::dml::insert {

Result<const Row*> ListedRows::next() {
  if (at_ >= rows_.size()) return static_cast<const Row*>(nullptr);
  return &rows_[at_++];
}

Result<const Row*> HeldSourceRows::next() {
  QV_TRY(std::optional<OwnedRow> row, rows_.next_owned());
  if (!row) return static_cast<const Row*>(nullptr);
  current_ = std::move(*row);
  return static_cast<const Row*>(&current_);
}

}  // namespace qv::exec::dml::insert
