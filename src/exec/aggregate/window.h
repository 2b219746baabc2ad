#pragma once
// Window calls over rows already sorted by their PARTITION BY and then their
// ORDER BY values: the built-in window functions and the aggregates that may
// run over a frame, with FILTER, DISTINCT, ROWS, RANGE and GROUPS frames and
// frame exclusion. Every value a call needs (partition and order values,
// arguments, FILTER conditions, frame offsets) is already a column of the
// rows; a spec says which column holds what.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "exec/aggregate/accumulator.h"
#include "exec/batch.h"
#include "exec/sort/collect.h"
#include "sql/functions/window_function.h"

namespace qv::exec::window {

struct FrameBound {
  enum Kind : std::uint8_t { UnboundedPreceding = 0, CurrentRow = 1, UnboundedFollowing = 2, Offset = 3 };
  std::uint8_t kind = UnboundedPreceding;
  bool preceding = false;
  std::uint64_t offset_column = 0;
};

struct WindowOrderKey {
  Collation collation;
  std::uint64_t column = 0;
  bool descending = false;
};

struct WindowAggregate {
  std::optional<std::uint64_t> filter;
  std::vector<std::uint64_t> arguments;
  std::vector<WindowOrderKey> order_keys;
  aggregate::AggregateKind kind;  // Window carries its function in `function`
  sql::WindowFunction function = sql::WindowFunction::RowNumber;
  Collation collation;
  FrameBound start;
  FrameBound end{FrameBound::CurrentRow, false, 0};
  std::uint8_t exclude = 0;  // 0 no others, 1 current row, 2 group, 3 ties
  std::uint8_t unit = 1;     // 0 ROWS, 1 RANGE, 2 GROUPS
  bool distinct = false;
  // json_group_array and json_group_object: bit i set when argument i is
  // JSON, which goes in as itself rather than as a string.
  std::uint32_t json_arguments = 0;
};

struct WindowSpec {
  std::vector<std::pair<std::uint64_t, Collation>> partition_keys;
  std::vector<WindowAggregate> calls;
};

struct WindowPartition {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> peers;  // per row: its peer group's first row and end
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// How frames of a growing start are computed: by one accumulator fed the
// rows that enter (the default), or row by row from scratch.
enum class Method : std::uint8_t { Fastest = 0, RowByRow = 1 };

// The values of every call for every row: row-major, rows × calls.
Result<std::vector<OwnedDatum>> compute_values(std::span<const OwnedRow> rows, const WindowSpec& spec,
                                               Method method = Method::Fastest);
// Each row followed by its values of every call.
Result<RowSet> compute(std::span<const OwnedRow> rows, const WindowSpec& spec);
// The rows of row j's frame, ascending, after exclusion.
std::vector<std::uint64_t> frame_rows(std::span<const OwnedRow> rows, const WindowAggregate& call,
                                      const WindowPartition& partition, std::uint64_t j);
// A frame bound of row j: found, and the row.
std::pair<bool, std::uint64_t> frame_bound(std::span<const OwnedRow> rows, const WindowPartition& partition,
                                           std::uint64_t j, std::uint8_t unit, const FrameBound& bound, bool is_start,
                                           std::optional<WindowOrderKey> order);
// The aggregate kinds a window may run, by the aggregate's code.
std::optional<aggregate::AggregateKind> kind_of(std::uint8_t code, std::string_view separator);

// Gathers the rows pushed into it and passes them on at finish, each
// followed by its window values.
class Window final : public ops::collect::Sink {
 public:
  Window(WindowSpec spec, ops::collect::SinkPtr next) : spec_(std::move(spec)), next_(std::move(next)) {}
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

 private:
  WindowSpec spec_;
  RowSet rows_;
  ops::collect::SinkPtr next_;
};

}  // namespace qv::exec::window
