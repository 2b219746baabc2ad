#include "exec/join/row_condition.h"

#include <optional>
#include <span>
#include <utility>

#include "exec/sort/row.h"

namespace qv::exec::correlate {

RowCondition::RowCondition(expr::tree::EvalPtr test, std::uint64_t width, std::uint64_t mask)
    : test_(std::move(test)), values_(static_cast<std::size_t>(width), Datum::null()) {
  for (std::size_t c = 0; c < values_.size(); ++c) {
    if (c >= 64 || (mask >> c & 1) != 0) read_.push_back(c);
    batch_.columns.push_back(Vector::values(std::span<const Datum>(&values_[c], 1)));
  }
  batch_.rows = 1;
}

Result<bool> RowCondition::holds(tree::PagedTree& tree, pool::Pool& pool, const tree::LeafRef& leaf,
                                 tree::LeafHit hit) {
  if (hit.kind == tree::LeafHit::Kind::Absent) return false;
  const bool sorted = hit.kind == tree::LeafHit::Kind::Sorted;
  // A row with values out of line is copied whole; any other is read where it lies.
  std::optional<OwnedRow> copy;
  if (leaf.has_flag(tree::leaf_flag::kExtents)) {
    QV_TRY(copy, tree.read_row_at(pool, leaf, sorted ? tree::Location::Kind::Sorted : tree::Location::Kind::Delta,
                                  hit.index));
    if (!copy) return false;
  }
  for (const std::size_t c : read_) {
    // A column a shorter row does not hold reads NULL.
    Datum& d = values_[c];
    if (copy) {
      d = c < copy->size() ? (*copy)[c].view() : Datum::null();
    } else if (c >= leaf.columns()) {
      d = Datum::null();
    } else if (sorted) {
      QV_TRY(d, leaf.value(hit.index, c));
    } else {
      QV_TRY(d, leaf.delta_value(hit.index, c));
    }
  }
  QV_TRY(expr::tree::Computed v, test_->value(batch_, 0));
  // The datums borrow from the leaf or the copy: none is kept past the test.
  for (const std::size_t c : read_) values_[c] = Datum::null();
  return ops::row::is_true(v.get());
}

}  // namespace qv::exec::correlate
