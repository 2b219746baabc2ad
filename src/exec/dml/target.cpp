/*
 * Gives the write statements their access to trees and their expression evaluation. The functions
 * in target find layouts and look up rows by key, while RowSpace compiles expressions and runs
 * them over owned rows that need not be in a tree. A RowSpace lays its sources side by side,
 * width_ slots each, and compile and evaluate must agree on that numbering. The last two functions
 * read a result as a condition and differ in how they treat a value with no truth.
 */
#include "exec/dml/target.h"

#include <algorithm>

#include "exec/physical/lower.h"

namespace qv::exec::dml {
namespace target {

DbError no_layout_error(const TableInfo& table) {
  return DbError::detailed(code::kMisuse, "no layout imported for " + table.name);
}

DbError no_tree_error(const TableInfo& table) {
  return DbError::detailed(code::kMisuse, "no tree imported for " + table.name);
}

Result<std::shared_ptr<const TreeLayout>> table_layout(WriteTarget& target, const TableInfo& table) {
  std::shared_ptr<const TreeLayout> layout = target.layout(table.root);
  if (!layout) return fail(no_layout_error(table));
  return layout;
}

// Each column sits at its own number with class 3. key_columns stays 0 and there is no row id or
// identity, as no tree lies behind the layout.
std::shared_ptr<const TreeLayout> view_layout(const TableInfo& table) {
  auto layout = std::make_shared<TreeLayout>();
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    layout->column_map.push_back(c);
    layout->classes.push_back(3);
  }
  layout->width = table.columns.size();
  return layout;
}

// The key is the leading part of a row in tree order, and missing values become NULL: with two key
// columns the row {7} gives {7, NULL}.
std::vector<OwnedDatum> key_of(const TreeLayout& layout, std::span<const OwnedDatum> row) {
  std::vector<OwnedDatum> key;
  for (std::size_t k = 0; k < layout.key_columns; ++k) key.push_back(k < row.size() ? row[k] : OwnedDatum::null());
  return key;
}

// None stands both for a tree that is not there and for a key that is not found; errors are kept
// for failed access. The datums borrow from key, which must stay alive during the lookup.
Result<std::optional<Row>> read_row(WriteTarget& target, std::uint32_t tree_id, std::span<const OwnedDatum> key) {
  QV_TRY(WriteParts parts, target.parts_for(tree_id));
  tree::PagedTree* tree = parts.trees->get_mut(tree_id);
  if (!tree) return std::optional<Row>();
  const std::vector<Datum> datums = tree::datum::borrow_row(key);
  return tree->point(parts.database->pool(), datums);
}

Result<bool> key_present(WriteTarget& target, std::uint32_t tree_id, std::span<const OwnedDatum> key) {
  QV_TRY(WriteParts parts, target.parts_for(tree_id));
  tree::PagedTree* tree = parts.trees->get_mut(tree_id);
  if (!tree) return false;
  const std::vector<Datum> datums = tree::datum::borrow_row(key);
  return tree->contains(parts.database->pool(), datums);
}

// Gives 0 for a missing tree, for one not keyed by a single integer, and when no live key is
// found. It is not a lower bound: if the only live key is -3, the walk yields -3.
Result<std::int64_t> largest_rowid(WriteTarget& target, std::uint32_t tree_id) {
  QV_TRY(WriteParts parts, target.parts_for(tree_id));
  tree::PagedTree* tree = parts.trees->get_mut(tree_id);
  if (!tree || tree->key_columns() != 1 || tree->layout().empty() ||
      tree->layout()[0].type != tree::PhysicalType::Int64)
    return std::int64_t{0};
  pool::Pool& pool = parts.database->pool();
  // A hint from the tree answers without visiting any leaf.
  if (std::optional<std::uint64_t> hint = tree->hinted_largest_key(pool))
    return static_cast<std::int64_t>(*hint);
  // The largest live integer key, from the last leaf leftwards past leaves
  // that hold only deleted rows.
  std::optional<std::int64_t> found;
  // The callback returns true to go on to the next leaf on the left, so the walk stops at the
  // first leaf with a live key.
  QV_TRY_VOID(tree->visit_reverse(pool, std::nullopt, [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::optional<std::int64_t> key, leaf.largest_live_int_key());
    found = key;
    return !key.has_value();
  }));
  return found.value_or(0);
}

}  // namespace target

RowSpace::RowSpace(std::vector<sql::SourceId> sources, std::shared_ptr<const TreeLayout> layout, bool without_rowid)
    : sources_(std::move(sources)), layout_(std::move(layout)), without_rowid_(without_rowid) {
  // Read from the member, because the layout parameter has been moved from by now.
  width_ = layout_->width;
}

Result<expr::tree::EvalPtr> RowSpace::compile(const sql::BoundExpr& expr, physical::params::Params& params,
                                              TreeCatalog& catalog) const {
  physical::LowerContext context;
  // Source i starts at slot i * width_. With a width of 3, position 2 of the second source is slot
  // 5.
  for (std::size_t i = 0; i < sources_.size(); ++i)
    context.sources[sources_[i]] = physical::SourceColumns{layout_, i * width_, without_rowid_};
  context.params = &params;
  context.catalog = &catalog;
  QV_TRY(expr::tree::ExprTree tree, physical::lower_expr(expr, context));
  // A row being written has not met its columns' types yet: every slot may
  // hold any value.
  const std::vector<std::uint8_t> kinds(sources_.size() * width_, 3);
  return expr::tree::compile(tree, kinds);
}

namespace {

// The buffers of a one-row batch, kept per thread between evaluations; an
// evaluation that starts inside another takes buffers of its own.
struct Scratch {
  std::vector<Datum> datums;
  Batch batch;
};
thread_local Scratch g_scratch;
thread_local bool g_scratch_busy = false;

}  // namespace

// Slots without a value read as NULL, whether the row is absent, a null pointer or too short. For
// two sources of width 2 and the rows {null, (4, 5)} the slots are NULL, NULL, 4, 5.
Result<OwnedDatum> RowSpace::evaluate(const expr::tree::Eval& eval, std::span<const Row* const> rows) const {
  const std::size_t slots = sources_.size() * width_;
  Scratch local;
  const bool shared = !g_scratch_busy;
  Scratch& scratch = shared ? g_scratch : local;
  g_scratch_busy = true;
  // Clears the flag on every return path, but only for the evaluation that took the shared
  // buffers; a nested one must leave it set because the outer one is still using them.
  struct Release {
    bool shared;
    ~Release() {
      if (shared) g_scratch_busy = false;
    }
  } release{shared};
  std::vector<Datum>& datums = scratch.datums;
  Batch& batch = scratch.batch;
  datums.assign(std::max<std::size_t>(slots, 1), Datum::null());
  for (std::size_t b = 0; b < sources_.size() && b < rows.size(); ++b) {
    if (!rows[b]) continue;
    for (std::size_t j = 0; j < width_ && j < rows[b]->size(); ++j) datums[b * width_ + j] = (*rows[b])[j].view();
  }
  batch.rows = 1;
  batch.selection.reset();
  batch.columns.clear();
  // Each vector is a span over one element of datums, so datums must have its final size before
  // this loop; growing it later could leave the spans dangling.
  for (std::size_t s = 0; s < slots; ++s) batch.columns.push_back(Vector::values(std::span(&datums[s], 1)));
  Result<expr::tree::Computed> value = eval.value(batch, 0);
  batch.columns.clear();
  if (!value) return fail(std::move(value.error()));
  // The result may still point into the rows or the scratch values, so it is made owned before the
  // buffers are released for the next evaluation.
  return std::move(*value).into_owned();
}

// The row stands for the first source; the slots of further sources are NULL.
Result<OwnedDatum> RowSpace::evaluate_on(const expr::tree::Eval& eval, const Row& row) const {
  const Row* rows[] = {&row};
  return evaluate(eval, rows);
}

Result<OwnedDatum> RowSpace::evaluate_empty(const expr::tree::Eval& eval) const { return evaluate(eval, {}); }

// A value with no truth is not false, so a condition that comes out undecided does not count as
// broken.
bool declared_false(const Datum& value) {
  const std::optional<bool> t = expr::truth(value);
  return t.has_value() && !*t;
}

// Here a value with no truth counts as not true, so it answers false to both this and
// declared_false.
bool holds_true(const Datum& value) { return expr::truth(value).value_or(false); }

}  // namespace qv::exec::dml
