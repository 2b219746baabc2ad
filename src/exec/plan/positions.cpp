/*
 * Turns a source id plus a column, row id or named expression into an index in the joined row.
 * Each lookup scans the stages in order and adds the matching stage's offset to a slot within it.
 * A matching stage without a layout ends the scan with no position.
 */
#include "exec/plan/positions.h"

namespace qv::exec::chain {
namespace {

// Saturates at UINT64_MAX instead of wrapping, so an overflowing sum cannot pass for a low
// position in reads_before.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

const TreeLayout* layout_of(const RowLayout& layout, std::size_t stage) {
  return stage < layout.layouts.size() ? layout.layouts[stage].get() : nullptr;
}

}  // namespace

std::optional<std::uint64_t> rowid_position(const std::vector<Stage>& stages, const RowLayout& layout,
                                            sql::SourceId source) {
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (stages[i].source_id != source) continue;
    const TreeLayout* l = layout_of(layout, i);
    if (!l) return std::nullopt;
    if (l->rowid) return add(stages[i].offset, *l->rowid);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> column_position(const std::vector<Stage>& stages, const RowLayout& layout,
                                             sql::SourceId source, sql::ColumnNumber column) {
  std::optional<std::uint64_t> found;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (stages[i].source_id != source) continue;
    const TreeLayout* l = layout_of(layout, i);
    // Also drops a position found at an earlier stage.
    if (!l) return std::nullopt;
    if (column < l->column_map.size() && l->column_map[column]) {
      found = add(stages[i].offset, *l->column_map[column]);
      // Otherwise a later stage overrides: slot 1 at offset 0, then slot 2 at offset 3, gives 5,
      // not 1.
      if (stages[i].table_lookup) break;
    }
  }
  return found;
}

std::optional<std::uint64_t> expression_position(const std::vector<Stage>& stages, const RowLayout& layout,
                                                 sql::SourceId source, std::string_view name,
                                                 const sql::BoundExprList& arguments) {
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (stages[i].source_id != source) continue;
    const TreeLayout* l = layout_of(layout, i);
    if (!l) return std::nullopt;
    const auto& named = stages[i].expression_columns;
    for (std::size_t k = 0; k < named.size(); ++k) {
      if (named[k].first != name || named[k].second != arguments) continue;
      // Named columns follow the mapped columns and any row id slot: 4 mapped columns, a row id,
      // offset 10 and k = 1 give 4 + 1 + 10 + 1 = 16.
      return add(add(add(l->column_map.size(), l->rowid ? 1 : 0), stages[i].offset), k);
    }
    return std::nullopt;  // only the term's first stage delivers such columns
  }
  return std::nullopt;
}

std::function<bool(const sql::BoundExpr&)> reads_before(const std::vector<Stage>& stages, const RowLayout& layout,
                                                        std::uint64_t bound) {
  // Holds references, so the predicate must not outlive the caller's stages and layout.
  return [&stages, &layout, bound](const sql::BoundExpr& expr) {
    std::optional<std::uint64_t> at;
    if (const auto* rowid = expr.as<sql::BoundExpr::Rowid>()) at = rowid_position(stages, layout, rowid->source);
    else if (const auto* column = expr.as<sql::BoundExpr::Column>())
      at = column_position(stages, layout, column->source, column->column);
    return at && *at < bound;
  };
}

}  // namespace qv::exec::chain
