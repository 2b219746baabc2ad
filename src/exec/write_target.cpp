/*
 * Reads rows and keys from a statement's trees, and evaluates bound expressions over rows spread
 * out in numbered slots. The slots hold one block of the layout's width per source, followed by
 * one slot per registered subquery; compile and evaluate_slots must agree on this numbering.
 * Callers register subqueries first, compile next, call use_run at the start of each run and then
 * evaluate. Copies of a RowSpace share their subquery state, and evaluations on one thread share a
 * scratch batch.
 */
#include "exec/write_target.h"

#include <algorithm>
#include <map>
#include <span>
#include <vector>

#include "exec/batch.h"
#include "exec/expr/correlation.h"
#include "exec/expr/lower.h"

namespace qv::exec::dml {
namespace target {

DbError no_layout_error(const TableInfo& table) {
  return DbError::detailed(code::kMisuse, "no layout imported for " + table.name);
}

DbError no_tree_error(const TableInfo& table) {
  return DbError::detailed(code::kMisuse, "no tree imported for " + table.name);
}

Result<std::shared_ptr<const TreeLayout>> table_layout(WriteTarget& target, const TableInfo& table) {
  // A missing layout becomes an error here, so callers can dereference the handle they get without
  // a check.
  std::shared_ptr<const TreeLayout> layout = target.layout(table.root);
  if (!layout) return fail(no_layout_error(table));
  return layout;
}

std::shared_ptr<const TreeLayout> view_layout(const TableInfo& table) {
  auto layout = std::make_shared<TreeLayout>();
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    layout->column_map.push_back(c);
    layout->classes.push_back(3);
  }
  layout->width = table.columns.size();
  return layout;
}

std::vector<OwnedDatum> key_of(const TreeLayout& layout, std::span<const OwnedDatum> row) {
  std::vector<OwnedDatum> key;
  key.reserve(layout.key_columns);
  // A row shorter than the key is padded with NULL, so the result has key_columns values whatever
  // the input: two key columns and the row {7} give {7, NULL}.
  for (std::size_t k = 0; k < layout.key_columns; ++k) key.push_back(k < row.size() ? row[k] : OwnedDatum::null());
  return key;
}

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

Result<bool> same_tree_key(WriteTarget& target, std::uint32_t tree_id, std::span<const OwnedDatum> a,
                           std::span<const OwnedDatum> b) {
  QV_TRY(WriteParts parts, target.parts_for(tree_id));
  const tree::PagedTree* tree = parts.trees->get_mut(tree_id);
  // With the tree not open there is no key order to judge by, so even identical keys answer false.
  if (!tree) return false;
  // The encoded forms are compared, not the values, so two keys are equal here exactly when the
  // tree would file them under the same key.
  return tree->encode_key(tree::datum::borrow_row(a)) == tree->encode_key(tree::datum::borrow_row(b));
}

Result<std::int64_t> largest_rowid(WriteTarget& target, std::uint32_t tree_id) {
  QV_TRY(WriteParts parts, target.parts_for(tree_id));
  tree::PagedTree* tree = parts.trees->get_mut(tree_id);
  // A tree that is not open, or whose key is not a single Int64 column, answers 0 just as an empty
  // one does; callers cannot tell these cases apart.
  if (!tree || tree->key_columns() != 1 || tree->layout().empty() ||
      tree->layout()[0].type != tree::PhysicalType::Int64)
    return std::int64_t{0};
  pool::Pool& pool = parts.database->pool();
  if (std::optional<std::uint64_t> hint = tree->hinted_largest_key(pool))
    return static_cast<std::int64_t>(*hint);
  // The largest live integer key, from the last leaf leftwards past leaves
  // that hold only deleted rows.
  std::optional<std::int64_t> found;
  // The visitor returns true to go on to the next leaf to the left. With leaves {1, 2} and {8, 9},
  // where 8 and 9 are deleted, the first visit finds no key and continues, and the second finds 2
  // and stops.
  QV_TRY_VOID(tree->visit_reverse(pool, std::nullopt, [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::optional<std::int64_t> key, leaf.largest_live_int_key());
    found = key;
    return !key.has_value();
  }));
  return found.value_or(0);
}

}  // namespace target

std::optional<std::uint64_t> target::slot_of(const TreeLayout& layout, std::span<const sql::SourceId> sources,
                                             bool without_rowid, sql::SourceId source,
                                             std::optional<sql::ColumnNumber> column) {
  const auto at = std::ranges::find(sources, source);
  if (at == sources.end()) return std::nullopt;
  // With width 4 and sources {5, 9}, source 9 starts at block 4. Its rowid is slot 4, and a column
  // the layout maps to 2 is slot 6.
  const std::uint64_t block = static_cast<std::uint64_t>(at - sources.begin()) * layout.width;
  if (!column) return without_rowid ? std::nullopt : std::optional<std::uint64_t>(block);
  // Both a column number past the map and a mapped column without a slot mean that the row does
  // not carry the value.
  if (*column >= layout.column_map.size() || !layout.column_map[*column]) return std::nullopt;
  return block + *layout.column_map[*column];
}

struct RowSpace::Subqueries {
  // Runs parallel to `ids`: entry i of both describes one subquery, whose answer goes to the i-th
  // slot after the source blocks.
  std::vector<correlate::Correlation> prepared;
  std::vector<std::uint64_t> ids;  // each one's subquery number
  // The subqueries each compiled expression reads, by position in `prepared`.
  std::map<const expr::tree::Eval*, std::vector<std::size_t>> read_by;
  // Borrowed, and null until compile or use_run sets them. They must stay alive for as long as
  // expressions that read subqueries are evaluated.
  TreeCatalog* catalog = nullptr;
  physical::params::Params* params = nullptr;
};

RowSpace::RowSpace(std::vector<sql::SourceId> sources, std::shared_ptr<const TreeLayout> layout, bool without_rowid)
    : sources_(std::move(sources)), layout_(std::move(layout)), without_rowid_(without_rowid) {
  // Read through the member because the parameter has been moved from; the layout must not be
  // null.
  width_ = layout_->width;
}

Result<void> RowSpace::with_subqueries(std::span<const sql::BoundExpr* const> expressions,
                                       std::optional<std::uint32_t> written_root, sql::Levers levers) {
  std::vector<correlate::Collected> collected;
  for (const sql::BoundExpr* e : expressions) correlate::collect_subqueries(*e, collected, true);
  if (subqueries_)
    std::erase_if(collected, [&](const correlate::Collected& c) {
      // A subquery registered by an earlier call keeps its position and its prepared form, so
      // expressions already compiled against it stay valid.
      return std::ranges::find(subqueries_->ids, c.slot) != subqueries_->ids.end();
    });
  if (collected.empty()) return {};
  if (!subqueries_) subqueries_ = std::make_shared<Subqueries>();
  Subqueries& held = *subqueries_;
  for (const correlate::Collected& c : collected) held.ids.push_back(c.slot);
  // The resolver captures copies, so it does not depend on this object staying at its address or
  // staying alive.
  const std::shared_ptr<const TreeLayout> layout = layout_;
  const std::vector<sql::SourceId> sources = sources_;
  const bool without_rowid = without_rowid_;
  const correlate::Resolver resolver = [layout, sources, without_rowid](sql::SourceId source,
                                                                        std::optional<sql::ColumnNumber> column) {
    return target::slot_of(*layout, sources, without_rowid, source, column);
  };
  // Root 0 names no tree: without a written root a subquery reading no
  // outer row keeps its first answer even when it reads the written table,
  // as SQLite computes such a SET value once.
  QV_TRY(std::vector<correlate::Correlation> prepared,
         correlate::prepare(std::move(collected), resolver, levers, written_root.value_or(0)));
  // Appended in the order the ids were, which keeps the two lists aligned by index.
  for (correlate::Correlation& c : prepared) held.prepared.push_back(std::move(c));
  return {};
}

// Const although it changes the shared subquery state, so the new run also applies to copies of
// this space. Without the forgetting, a subquery that reads no outer row would give this run an
// answer computed under earlier parameters.
void RowSpace::use_run(TreeCatalog& catalog, physical::params::Params& params) const {
  if (!subqueries_) return;
  subqueries_->catalog = &catalog;
  subqueries_->params = &params;
  for (correlate::Correlation& c : subqueries_->prepared) c.forget();
}

Result<expr::tree::EvalPtr> RowSpace::compile(const sql::BoundExpr& expr, physical::params::Params& params,
                                              TreeCatalog& catalog, std::string_view pure_use) const {
  physical::LowerContext context;
  context.pure_use = pure_use;
  // Source i takes the block starting at i * width_, the same arithmetic that slot_of and
  // evaluate_slots use.
  for (std::size_t i = 0; i < sources_.size(); ++i)
    context.sources[sources_[i]] = physical::SourceColumns{layout_, i * width_, without_rowid_};
  context.params = &params;
  context.catalog = &catalog;
  const std::size_t slots = sources_.size() * width_;
  if (subqueries_) {
    // Two sources of width 3 fill slots 0 to 5, so the answer of subquery 1 is read from slot 7.
    // Later registrations are appended at the end and do not shift slots already compiled in.
    for (std::size_t i = 0; i < subqueries_->ids.size(); ++i) context.answers[subqueries_->ids[i]] = slots + i;
    subqueries_->catalog = &catalog;
    subqueries_->params = &params;
  }
  QV_TRY(expr::tree::ExprTree tree, physical::lower_expr(expr, context));
  // A row being written has not met its columns' types yet: every slot may
  // hold any value.
  const std::vector<std::uint8_t> kinds(slots + (subqueries_ ? subqueries_->ids.size() : 0), 3);
  QV_TRY(expr::tree::EvalPtr eval, expr::tree::compile(tree, kinds));
  if (subqueries_) {
    std::vector<correlate::Collected> read;
    correlate::collect_subqueries(expr, read, true);
    // Keyed by the address of the compiled expression, so evaluation must be given this very Eval.
    // One that is not in the map is evaluated as if it read no subquery, with its answer slots
    // left NULL.
    std::vector<std::size_t>& positions = subqueries_->read_by[eval.get()];
    positions.clear();  // an expression compiled earlier at the same address is gone
    for (const correlate::Collected& c : read) {
      const auto at = std::ranges::find(subqueries_->ids, c.slot);
      if (at != subqueries_->ids.end()) positions.push_back(static_cast<std::size_t>(at - subqueries_->ids.begin()));
    }
  }
  return eval;
}

namespace {

// The buffers of a one-row batch, kept per thread between evaluations; an
// evaluation that starts inside another takes buffers of its own. The
// batch's columns read the datums in place, one slot each, and are built
// again only when the datums move or their count changes.
struct Scratch {
  std::vector<Datum> datums;
  Batch batch;
  const Datum* bound = nullptr;  // the datums the batch's columns read
};
thread_local Scratch g_scratch;
thread_local bool g_scratch_busy = false;

// Every slot NULL, the batch reading them.
void clear_slots(Scratch& scratch, std::size_t slots) {
  // The datums still hold views left by the last evaluation, whose rows may be gone by now.
  // Filling in place keeps their address, so the batch built over them can be used again.
  if (scratch.datums.size() != slots)
    scratch.datums.assign(slots, Datum::null());
  else
    std::ranges::fill(scratch.datums, Datum::null());
  // The count is compared as well as the address: going from 4 to 6 slots within the vector's
  // capacity leaves the address unchanged but needs two more columns.
  if (scratch.bound == scratch.datums.data() && scratch.batch.columns.size() == slots) return;
  scratch.batch.rows = 1;
  scratch.batch.selection.reset();
  scratch.batch.columns.clear();
  scratch.batch.columns.reserve(slots);
  // Each column spans a single datum, so values written to the datums afterwards are seen through
  // the batch without rebuilding it.
  for (Datum& d : scratch.datums) scratch.batch.columns.push_back(Vector::values(std::span(&d, 1)));
  scratch.bound = scratch.datums.data();
}

}  // namespace

Result<OwnedDatum> RowSpace::evaluate(const expr::tree::Eval& eval, std::span<const Row* const> rows) const {
  return evaluate_slots(eval, rows, {});
}

Result<OwnedDatum> RowSpace::evaluate_values(const expr::tree::Eval& eval, std::span<const Datum> row) const {
  // A value computed from the row's columns alone is computed over them in
  // place: the slots past the first source's width read NULL either way.
  if (!reads_answers(eval)) {
    // The row is cut to the first block, as evaluate_slots does, so both paths see the same
    // columns: with width 3, a row of 5 values shows its first 3.
    const std::span<const Datum> columns = row.first(sources_.empty() ? 0 : std::min<std::size_t>(width_, row.size()));
    OwnedDatum value;
    QV_TRY(const bool computed, eval.value_over(columns, value));
    // When value_over reports that it did not compute the value, the slot path below does the
    // work.
    if (computed) return value;
  }
  return evaluate_slots(eval, {}, row);
}

bool RowSpace::reads_answers(const expr::tree::Eval& eval) const {
  if (!subqueries_) return false;
  const auto it = subqueries_->read_by.find(&eval);
  return it != subqueries_->read_by.end() && !it->second.empty();
}

Result<OwnedDatum> RowSpace::evaluate_slots(const expr::tree::Eval& eval, std::span<const Row* const> rows,
                                            std::span<const Datum> values) const {
  const std::size_t slots = sources_.size() * width_;
  Scratch local;
  // Answering a subquery can start another evaluation on this thread. That one finds the flag set
  // and uses `local`, since clearing the shared slots would wipe the row the outer one is still
  // reading.
  const bool shared = !g_scratch_busy;
  Scratch& scratch = shared ? g_scratch : local;
  g_scratch_busy = true;
  struct Release {
    bool shared;
    ~Release() {
      // Runs on the error returns too. Only the evaluation that took the shared buffers frees
      // them; a nested one doing so would let the next nested one overwrite them.
      if (shared) g_scratch_busy = false;
    }
  } release{shared};
  const std::size_t answers = subqueries_ ? subqueries_->ids.size() : 0;
  // A space with no slots at all still gets one NULL column, so the batch is never without
  // columns.
  clear_slots(scratch, std::max<std::size_t>(slots + answers, 1));
  std::vector<Datum>& datums = scratch.datums;
  for (std::size_t b = 0; b < sources_.size() && b < rows.size(); ++b) {
    // A null row pointer leaves its whole block NULL, as does a block beyond the rows given.
    if (!rows[b]) continue;
    // Views, not copies: the rows must outlive this call.
    for (std::size_t j = 0; j < width_ && j < rows[b]->size(); ++j) datums[b * width_ + j] = (*rows[b])[j].view();
  }
  if (!sources_.empty())
    for (std::size_t j = 0; j < width_ && j < values.size(); ++j) datums[j] = values[j];
  // The answers of the subqueries this expression reads, over this row.
  std::vector<OwnedDatum> answered;
  if (subqueries_) {
    const auto it = subqueries_->read_by.find(&eval);
    if (it != subqueries_->read_by.end() && !it->second.empty()) {
      // Reached when an expression needs answers before a catalog and parameters have been set.
      if (!subqueries_->catalog || !subqueries_->params)
        return fail(DbError::detailed(code::kMisuse, "a row space's subqueries have no run"));
      // The slots hold views into these elements. Reserving up front keeps the vector from
      // reallocating and moving values that are already being viewed.
      answered.reserve(it->second.size());
      // Holds the source blocks without the answer slots, so a subquery sees the outer row and not
      // the answers of its siblings.
      const std::vector<Datum> row(datums.begin(), datums.begin() + static_cast<std::ptrdiff_t>(slots));
      const correlate::RowReader reader = [&row](std::uint64_t position) -> Result<Datum> {
        return position < row.size() ? row[position] : Datum::null();
      };
      for (std::size_t i : it->second) {
        QV_TRY(Value value, subqueries_->prepared[i].answer_from(*subqueries_->catalog, *subqueries_->params, reader));
        answered.push_back(OwnedDatum::from(std::move(value)));
        datums[slots + i] = answered.back().view();
      }
    }
  }
  Result<expr::tree::Computed> value = eval.value(scratch.batch, 0);
  if (!value) return fail(std::move(value.error()));
  // The result has to own its value, because the views it may come from end with `answered` and
  // the caller's rows.
  return std::move(*value).into_owned();
}

Result<OwnedDatum> RowSpace::evaluate_on(const expr::tree::Eval& eval, const Row& row) const {
  // Only the first block is filled; in a space with two sources the second reads NULL.
  const Row* rows[] = {&row};
  return evaluate(eval, rows);
}

Result<OwnedDatum> RowSpace::evaluate_empty(const expr::tree::Eval& eval) const { return evaluate(eval, {}); }

bool declared_false(const Datum& value) {
  const std::optional<bool> t = expr::truth(value);
  // Needs a known truth that is false. Where expr::truth gives none, this and holds_true both
  // return false, so neither can stand in for the negation of the other.
  return t.has_value() && !*t;
}

bool holds_true(const Datum& value) { return expr::truth(value).value_or(false); }

}  // namespace qv::exec::dml
