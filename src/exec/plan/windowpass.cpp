/*
 * Computes window functions over the rows of an inner query. run_windowed collects the values the
 * calls and outer expressions need into one list, carried, and has the inner query produce them as
 * columns; a value's index in that list is its column position in all later steps. Calls with
 * equal PARTITION BY and ORDER BY form a group: the inner query sorts for the first group, and
 * further groups sort numbered copies so that results find their way back. finish_rows then
 * applies the outer ORDER BY, projection, DISTINCT, OFFSET and LIMIT to the widened rows.
 */
#include "exec/plan/windowpass.h"

#include <algorithm>

#include "base/budget.h"
#include "exec/set/distinct.h"
#include "exec/errors.h"
#include "exec/expr/nodes.h"
#include "exec/sort/order.h"
#include "exec/sort/row.h"
#include "exec/plan/select_rows.h"
#include "sql/bind_rules.h"
#include "sql/plan/select_plan.h"

namespace qv::exec::windowpass {
namespace {

using aggregate::AggregateKind;
using aggregate::KindCode;
using sql::AggregateFunction;
using sql::BoundExpr;
using sql::BoundWindow;

// The source whose columns are the window row: carried values, then one per window call.
constexpr sql::SourceId kWindowRow = UINT64_MAX - 1;

// Keeps the list free of duplicates, so a value used by several calls is computed once and has a
// single position.
void add(std::vector<BoundExpr>& carried, const BoundExpr& e) {
  if (std::ranges::find(carried, e) == carried.end()) carried.push_back(e);
}

bool same_order(const std::vector<sql::BoundOrderTerm>& a, const std::vector<sql::BoundOrderTerm>& b) {
  return a == b;
}

// A broken assumption of the pass: code 21 with the sentence as its detail.
DbError internal_refusal(std::string sentence) { return DbError::detailed(code::kMisuse, std::move(sentence)); }

// The return value is the bound, so a failure is reported through status. Success never writes to
// status, which lets two calls share one without the second hiding the first's error.
window::FrameBound bound_of(const BoundWindow::FrameBound& b, const std::vector<BoundExpr>& carried,
                            Result<void>& status) {
  using K = BoundWindow::FrameBound::Kind;
  window::FrameBound out;
  switch (b.kind) {
    case K::UnboundedPreceding: out.kind = window::FrameBound::UnboundedPreceding; break;
    case K::CurrentRow: out.kind = window::FrameBound::CurrentRow; break;
    case K::UnboundedFollowing: out.kind = window::FrameBound::UnboundedFollowing; break;
    case K::Preceding:
    case K::Following: {
      out.kind = window::FrameBound::Offset;
      out.preceding = b.kind == K::Preceding;
      // An offset is not stored as a number but as the position of the carried column that holds
      // it. For 2 PRECEDING, the expression 2 is carried, and the bound gets kind Offset,
      // preceding set and that column.
      Result<std::size_t> at = b.offset ? carried_position(carried, *b.offset)
                                        : Result<std::size_t>(fail(internal_refusal("a frame offset without its value")));
      if (!at) {
        status = fail(at.error());
        break;
      }
      out.offset_column = *at;
      break;
    }
  }
  return out;
}

// An expression over the window row: carried values and window calls read their columns.
Result<BoundExpr> over_window_row(const BoundExpr& e, const std::vector<BoundExpr>& carried) {
  auto column = [](std::size_t position) {
    BoundExpr::Column c;
    c.source = kWindowRow;
    c.column = static_cast<sql::ColumnNumber>(position);
    return BoundExpr(c);
  };
  // The whole expression is looked up before its children. With a and b + 1 carried, (b + 1) * 2
  // is not found, but its child b + 1 is and becomes column 1; descending first would reach b,
  // which is not carried.
  if (const auto it = std::ranges::find(carried, e); it != carried.end())
    return column(static_cast<std::size_t>(it - carried.begin()));
  // Window results follow the carried values: with three carried, slot 1 is column 4.
  if (const auto* w = e.as<BoundExpr::WindowRef>()) return column(carried.size() + w->slot);
  // A leaf that was not carried has no column in the window row, so it is refused here rather than
  // lowered against a source that is no longer there.
  if (e.as<BoundExpr::Column>() || e.as<BoundExpr::Rowid>() || e.as<BoundExpr::Aggregate>())
    return fail(internal_refusal("a window pass did not carry a value its own plan reads"));
  BoundExpr copy = e;
  for (BoundExpr* child : copy.children_mut()) {
    QV_TRY(*child, over_window_row(*child, carried));
  }
  return copy;
}

// Partition keys come before order keys, so the rows of a partition end up adjacent. The positions
// are dereferenced unchecked, which relies on run_windowed having carried the keys of every
// window.
std::vector<SortKey> keys_of(const Group& group, const std::vector<BoundExpr>& carried) {
  std::vector<SortKey> keys;
  for (const BoundExpr& e : group.first.partition_by)
    keys.push_back(SortKey{sql::bind::collation::result_collation(e), *carried_position(carried, e), false, true});
  for (const sql::BoundOrderTerm& t : group.first.order_by)
    keys.push_back(SortKey{t.collation, *carried_position(carried, t.expr), t.order == sql::SortOrder::Descending,
                           t.nulls == sql::NullsOrder::First});
  return keys;
}

// Expects each row to hold the carried values followed by one value per window call. The chain is
// built from its end to its start, so a row meets the stages in the reverse of the order they are
// created: sort, projection, distinct, limit.
Result<physical::run::RunOutput> finish_rows(const sql::BoundSelect& select, const std::vector<BoundExpr>& carried,
                                             RowSet rows, physical::params::Params& params, TreeCatalog& catalog) {
  const std::size_t width = carried.size() + select.windows.size();
  physical::LowerContext context;
  context.params = &params;
  context.catalog = &catalog;
  auto layout = std::make_shared<TreeLayout>();
  // Column i of the window row sits at position i, which is what over_window_row assumes when it
  // writes column numbers.
  for (std::uint64_t i = 0; i < width; ++i) layout->column_map.push_back(i);
  layout->width = width;
  context.sources[kWindowRow] = physical::SourceColumns{layout, 0, false};
  const std::vector<std::uint8_t> kinds(width, 3);
  auto compiled = [&](const BoundExpr& e) -> Result<expr::tree::EvalPtr> {
    QV_TRY(BoundExpr over, over_window_row(e, carried));
    QV_TRY(expr::tree::ExprTree tree, physical::lower_expr(over, context));
    return expr::tree::compile(tree, kinds);
  };

  QV_TRY(std::optional<std::uint64_t> limit, rowop::count_of(select.limit, context, true));
  QV_TRY(std::optional<std::uint64_t> offset, rowop::count_of(select.offset, context, false));
  auto collected = std::make_shared<RowSet>();
  ops::collect::SinkPtr chain = std::make_unique<ops::collect::CollectInto>(std::nullopt, collected);
  // An offset of 0 without a limit needs no stage.
  if (limit || (offset && *offset > 0))
    chain = std::make_unique<ops::row::Limit>(std::move(chain), limit.value_or(ops::row::Limit::kNone), offset.value_or(0));
  // Duplicates are dropped before the limit counts: rows 1, 1, 2 with LIMIT 2 give 1 and 2.
  if (select.distinct) {
    std::vector<Collation> collations;
    for (const sql::BoundResultColumn& c : select.columns) collations.push_back(sql::bind::collation::result_collation(c.expr));
    chain = std::make_unique<ops::order::Distinct>(std::move(collations), select.columns.size(), std::move(chain));
  }
  std::vector<expr::tree::EvalPtr> results;
  for (const sql::BoundResultColumn& c : select.columns) {
    QV_TRY(expr::tree::EvalPtr e, compiled(c.expr));
    results.push_back(std::move(e));
  }
  chain = std::make_unique<ops::row::Project>(std::move(results), std::move(chain));
  // The sort works on column positions, so the ORDER BY terms are computed into extra columns
  // after the window row. With a width of 4, two terms land at 4 and 5. Columns 0 to 3 keep their
  // places, so the result expressions still read correctly after the sort.
  if (!select.order_by.empty()) {
    std::vector<SortKey> keys;
    std::vector<expr::tree::EvalPtr> extended;
    for (std::size_t i = 0; i < width; ++i) extended.push_back(expr::nodes::column(i));
    for (const sql::BoundOrderTerm& term : select.order_by) {
      QV_TRY(expr::tree::EvalPtr e, compiled(term.expr));
      // The size is read before the term is pushed, so it is the position the term is about to
      // take.
      keys.push_back(SortKey{term.collation, extended.size(), term.order == sql::SortOrder::Descending,
                             term.nulls == sql::NullsOrder::First});
      extended.push_back(std::move(e));
    }
    chain = std::make_unique<ops::order::Sort>(std::move(keys), std::move(chain), nullptr);
    chain = std::make_unique<ops::row::Project>(std::move(extended), std::move(chain));
  }
  QV_TRY(bool stopped, ops::collect::emit_rows(rows, *chain));
  (void)stopped;
  // A sort cannot release its first row until it has seen the last, so without this call sorted
  // rows would not reach the collector.
  QV_TRY_VOID(chain->finish());
  physical::run::RunOutput out;
  out.rows = std::move(*collected);
  for (const sql::BoundResultColumn& c : select.columns) out.names.push_back(c.name);
  out.description = std::vector<std::string>{"SCAN", "SORT", "WINDOW", "PROJECT"};
  return out;
}

}  // namespace

// Positions index select.windows. If windows 0 and 2 share their keys and window 1 does not, the
// groups are {0, 2} and {1}. Frames, filters and arguments are not compared, since they are set
// per call. Group 0 always contains window 0.
std::vector<Group> group_calls(const sql::BoundSelect& select) {
  std::vector<Group> groups;
  for (std::size_t k = 0; k < select.windows.size(); ++k) {
    const BoundWindow& w = select.windows[k];
    const auto it = std::ranges::find_if(groups, [&](const Group& g) {
      return g.first.partition_by == w.partition_by && same_order(g.first.order_by, w.order_by);
    });
    if (it != groups.end())
      it->positions.push_back(k);
    else
      groups.push_back(Group{w, {k}});
  }
  return groups;
}

// Carries only the leaves of an outer expression, because the expression may contain a window call
// whose value does not exist while the inner query runs. The search stops at a window reference;
// run_windowed carries that call's own inputs.
void carry_leaves(const BoundExpr& e, std::vector<BoundExpr>& carried) {
  if (e.as<BoundExpr::Column>() || e.as<BoundExpr::Rowid>() || e.as<BoundExpr::Aggregate>()) {
    add(carried, e);
    return;
  }
  if (e.as<BoundExpr::WindowRef>()) return;
  for (const BoundExpr* child : e.children()) carry_leaves(*child, carried);
}

Result<std::size_t> carried_position(const std::vector<BoundExpr>& carried, const BoundExpr& e) {
  const auto it = std::ranges::find(carried, e);
  if (it == carried.end()) return fail(internal_refusal("a window pass did not carry a value its own plan reads"));
  return static_cast<std::size_t>(it - carried.begin());
}

// The sum stops at UINT64_MAX instead of wrapping, so an enormous total cannot look small to the
// budget.
std::uint64_t rows_bytes(std::span<const OwnedRow> rows) {
  std::uint64_t n = 0;
  for (const OwnedRow& r : rows) {
    const std::uint64_t size = ops::order::row_size(r);
    n = size > UINT64_MAX - n ? UINT64_MAX : n + size;
  }
  return n;
}

// Whether the expression's value is JSON rather than a string: a call of a
// JSON function that makes JSON.
bool is_json(const BoundExpr& e) {
  const auto* json = e.as<BoundExpr::Json>();
  return json != nullptr && sql::bind::returns_json_text(json->func);
}

// Rewrites the group's calls in terms of column positions. The calls keep the order of
// group.positions, so result c of the computation belongs to window positions[c].
Result<window::WindowSpec> prepare_calls(const sql::BoundSelect& select, const std::vector<BoundExpr>& carried,
                                         const Group& group) {
  window::WindowSpec spec;
  for (const BoundExpr& e : group.first.partition_by) {
    QV_TRY(std::size_t at, carried_position(carried, e));
    spec.partition_keys.emplace_back(at, sql::bind::collation::result_collation(e));
  }
  std::vector<window::WindowOrderKey> order;
  for (const sql::BoundOrderTerm& t : group.first.order_by) {
    QV_TRY(std::size_t at, carried_position(carried, t.expr));
    order.push_back(window::WindowOrderKey{t.collation, at, t.order == sql::SortOrder::Descending});
  }
  for (std::size_t k : group.positions) {
    const BoundWindow& w = select.windows[k];
    window::WindowAggregate call;
    if (const auto* f = std::get_if<sql::WindowFunction>(&w.call)) {
      call.kind = AggregateKind::of(KindCode::Window);
      call.function = *f;
    } else {
      const AggregateFunction a = std::get<AggregateFunction>(w.call);
      switch (a) {
        case AggregateFunction::Count: call.kind = AggregateKind::of(w.star ? KindCode::CountStar : KindCode::Count); break;
        case AggregateFunction::Sum: call.kind = AggregateKind::of(KindCode::Sum); break;
        case AggregateFunction::Total: call.kind = AggregateKind::of(KindCode::Total); break;
        case AggregateFunction::Avg: call.kind = AggregateKind::of(KindCode::Avg); break;
        case AggregateFunction::Min: call.kind = AggregateKind::of(KindCode::Min); break;
        case AggregateFunction::Max: call.kind = AggregateKind::of(KindCode::Max); break;
        case AggregateFunction::GroupConcat:
          call.kind = AggregateKind::of(KindCode::GroupConcat);
          // The separator is part of the call's kind, not a value read from each row, so it has to
          // be a text literal. With one argument the kind's own separator stays.
          if (w.arguments.size() >= 2) {
            const auto* text = w.arguments[1].as<BoundExpr::Text>();
            if (!text) return fail(errors::unhandled("group_concat with a computed separator"));
            call.kind.separator = text->bytes;
          }
          break;
        case AggregateFunction::JsonGroupArray:
        case AggregateFunction::JsonbGroupArray:
        case AggregateFunction::JsonGroupObject:
        case AggregateFunction::JsonbGroupObject: {
          const bool array = a == AggregateFunction::JsonGroupArray || a == AggregateFunction::JsonbGroupArray;
          call.kind = AggregateKind::of(array ? KindCode::JsonGroupArray : KindCode::JsonGroupObject);
          // Four functions share two kind codes; this flag keeps the jsonb forms apart.
          call.kind.jsonb = a == AggregateFunction::JsonbGroupArray || a == AggregateFunction::JsonbGroupObject;
          // The value, not an object's key, goes in as JSON when it is.
          const std::size_t value = array ? 0 : 1;
          // Bit i of the mask marks argument i as JSON. An array's value is argument 0, giving
          // mask 1; an object's value is argument 1, giving mask 2.
          if (value < w.arguments.size() && is_json(w.arguments[value]))
            call.json_arguments = std::uint32_t{1} << value;
          break;
        }
        default:
          return fail(errors::unhandled("the aggregate " + std::string(sql::aggregate_function_name(a)) + " over a window"));
      }
    }
    // The separator of group_concat was taken above, so only its first argument is passed as a
    // column. The min also covers a call without arguments.
    const std::size_t argc = call.kind.code == KindCode::GroupConcat ? std::min<std::size_t>(1, w.arguments.size())
                                                                       : w.arguments.size();
    for (std::size_t i = 0; i < argc; ++i) {
      QV_TRY(std::size_t at, carried_position(carried, w.arguments[i]));
      call.arguments.push_back(at);
    }
    if (w.filter) {
      QV_TRY(std::size_t at, carried_position(carried, *w.filter));
      call.filter = at;
    }
    call.order_keys = order;
    call.collation = w.collation;
    call.distinct = w.distinct;
    call.unit = static_cast<std::uint8_t>(w.unit);
    call.exclude = static_cast<std::uint8_t>(w.exclude);
    Result<void> status;
    call.start = bound_of(w.start, carried, status);
    call.end = bound_of(w.end, carried, status);
    // Both bounds have reported into status by now, so one check covers them.
    QV_TRY_VOID(status);
    spec.calls.push_back(std::move(call));
  }
  return spec;
}

Result<physical::run::RunOutput> run_windowed(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                              physical::params::Params& params) {
  const sql::BoundSelect& select = plan.select;
  if (!plan.compounds.empty() || !select.compounds.empty())
    return fail(errors::unhandled("a window function in a compound arm"));
  // The code below reads groups[0], which exists only if there is at least one window.
  if (select.windows.empty()) return fail(errors::unhandled("a window pass with no window in it"));
  const std::vector<Group> groups = group_calls(select);

  std::vector<BoundExpr> carried;
  // The first group's keys are carried first and so take the lowest positions. The loop over all
  // windows meets them again, and add ignores the repeats.
  for (const BoundExpr& e : groups[0].first.partition_by) add(carried, e);
  for (const sql::BoundOrderTerm& t : groups[0].first.order_by) add(carried, t.expr);
  for (const BoundWindow& w : select.windows) {
    for (const BoundExpr& e : w.partition_by) add(carried, e);
    for (const sql::BoundOrderTerm& t : w.order_by) add(carried, t.expr);
    // Arguments, filters and frame offsets are carried whole, so the inner query evaluates them
    // and the window step only reads columns.
    for (const BoundExpr& e : w.arguments) add(carried, e);
    if (w.filter) add(carried, *w.filter);
    for (const BoundWindow::FrameBound* b : {&w.start, &w.end})
      if (b->offset) add(carried, *b->offset);
  }
  for (const sql::BoundResultColumn& c : select.columns) carry_leaves(c.expr, carried);
  for (const sql::BoundOrderTerm& t : select.order_by) carry_leaves(t.expr, carried);

  // The inner query: the carried values, sorted for the first group.
  sql::BoundSelect inner = select;
  inner.columns.clear();
  for (std::size_t i = 0; i < carried.size(); ++i) {
    sql::BoundResultColumn c;
    c.expr = carried[i];
    c.name = "c" + std::to_string(i);
    inner.columns.push_back(std::move(c));
  }
  inner.order_by.clear();
  // Sorting by the partition keys and then by the order terms gives the first group its input
  // order without a further sort.
  for (const BoundExpr& e : groups[0].first.partition_by) {
    sql::BoundOrderTerm t;
    t.expr = e;
    t.collation = sql::bind::collation::result_collation(e);
    inner.order_by.push_back(std::move(t));
  }
  for (const sql::BoundOrderTerm& t : groups[0].first.order_by) inner.order_by.push_back(t);
  inner.windows.clear();
  // LIMIT, OFFSET and DISTINCT belong to the final rows. If the inner query applied LIMIT 1 to
  // three rows, a count(*) OVER () would see one row instead of three.
  inner.limit = {};
  inner.offset = {};
  inner.distinct = false;
  const sql::PhysicalPlan inner_plan = sql::plan::plan_select_with(std::move(inner), plan.levers);
  QV_TRY(physical::run::RunOutput ran, physical::run::run_select(inner_plan, params, catalog));
  RowSet rows = std::move(ran.rows);
  QV_TRY_VOID(budget::materialise(rows_bytes(rows)));

  const std::size_t c_width = carried.size();
  const std::size_t w_count = select.windows.size();
  // With a single group its positions are 0, 1, 2 and so on, so the results can be appended in
  // call order, and the rows are already sorted.
  if (groups.size() == 1) {
    QV_TRY(window::WindowSpec spec, prepare_calls(select, carried, groups[0]));
    QV_TRY(std::vector<OwnedDatum> grid, window::compute_values(rows, spec));
    const std::size_t calls = spec.calls.size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      rows[r].resize(c_width);
      // The grid is flat, row after row: with two calls, call 1 of row 3 is at 3 * 2 + 1 = 7.
      for (std::size_t c = 0; c < calls; ++c) rows[r].push_back(std::move(grid[r * calls + c]));
    }
    return finish_rows(select, carried, std::move(rows), params, catalog);
  }
  // Keeps the inner query's row order while each group fills its own cells. A row's index here is
  // the number it is tagged with below.
  RowSet result = rows;
  for (OwnedRow& r : result) {
    // Cutting to the carried width first drops any surplus columns, so the second resize adds
    // fresh cells for the window values instead of keeping old ones.
    r.resize(c_width);
    r.resize(c_width + w_count);
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Each further group makes another copy of the rows, so it is charged again; the first was
    // charged after the inner query ran.
    if (g > 0) QV_TRY_VOID(budget::materialise(rows_bytes(rows)));
    RowSet numbered;
    numbered.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      OwnedRow row = rows[r];
      row.resize(c_width);
      // The row number goes after the carried values, so their positions do not shift, and it
      // travels with the row through the sort.
      row.push_back(OwnedDatum::integer(static_cast<std::int64_t>(r)));
      numbered.push_back(std::move(row));
    }
    // The inner query has already sorted the rows for group 0.
    if (g > 0) ops::order::sort_rows(numbered, keys_of(groups[g], carried));
    QV_TRY(window::WindowSpec spec, prepare_calls(select, carried, groups[g]));
    QV_TRY(std::vector<OwnedDatum> grid, window::compute_values(numbered, spec));
    const std::size_t calls = spec.calls.size();
    for (std::size_t i = 0; i < numbered.size(); ++i) {
      const Datum id = numbered[i][c_width].view();
      // The number is checked before it is used as an index, so a damaged one fails the statement
      // instead of writing outside result.
      if (!id.is_integer() || static_cast<std::uint64_t>(id.as_integer()) >= result.size())
        return fail(internal_refusal("a window pass lost the row it was computing for"));
      OwnedRow& target = result[static_cast<std::size_t>(id.as_integer())];
      // Results go to the cell of their window, not of their place in the group: with three
      // carried values and positions {0, 2}, call 1 is written to column 3 + 2 = 5.
      for (std::size_t c = 0; c < calls; ++c) target[c_width + groups[g].positions[c]] = std::move(grid[i * calls + c]);
    }
  }
  return finish_rows(select, carried, std::move(result), params, catalog);
}

}  // namespace qv::exec::windowpass
