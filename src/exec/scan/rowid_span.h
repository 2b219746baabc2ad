#pragma once
// The part of a rowid table's key a rowid range reaches: each bound that
// comes out an integer after the row id's affinity ends the span there; a
// bound of another kind leaves its end open, since the range's terms still
// filter the rows the span yields.

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "exec/expr/lower.h"
#include "sql/plan/physical_plan.h"
#include "tree/tree.h"

namespace qv::exec::source {

struct RowidSpan {
  std::optional<Datum> low, high;
  bool low_inclusive = true, high_inclusive = true;

  // The ends, borrowing this span's values.
  std::optional<tree::SpanBound> lower() const;
  std::optional<tree::SpanBound> upper() const;
};

// A bound whose evaluation fails leaves its end open; the range's terms
// report the error.
Result<RowidSpan> rowid_span(const sql::AccessPath::RowidRange& range,
                                            physical::LowerContext& context);

}  // namespace qv::exec::source
