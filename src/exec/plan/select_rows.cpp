/*
 * Turns one planned SELECT core into a chain of push operators, and evaluates compound SELECTs
 * over collected rows. build_core assembles its chain from the output end backwards, so the code
 * reads in the reverse of the order rows travel: aggregation, HAVING, projection, DISTINCT, sort,
 * trim, then the caller's chain. In an aggregate query two row shapes are in play: keys and
 * aggregate arguments read source rows, while everything after the grouping reads the grouped row
 * that GroupedRow lays out. run_compound instead runs each arm to completion and folds the row
 * sets together, so its ORDER BY, LIMIT and OFFSET work on rows already in memory.
 */
#include "exec/plan/select_rows.h"

#include <algorithm>

#include "exec/aggregate/operators.h"
#include "exec/constant.h"
#include "exec/set/distinct.h"
#include "exec/errors.h"
#include "exec/expr/nodes.h"
#include "exec/plan/group_order.h"
#include "exec/sort/order.h"
#include "exec/sort/row.h"
#include "exec/set/setop.h"
#include "value/affinity.h"

namespace qv::exec::rowop {
namespace {

using aggregate::AggregateKind;
using aggregate::AggregateSpec;
using aggregate::KindCode;
using expr::tree::EvalPtr;
using ops::collect::SinkPtr;
using sql::AggregateFunction;
using sql::BoundExpr;

// The source whose columns are the row an aggregate operator puts out.
constexpr sql::SourceId kGroupedRow = UINT64_MAX;
// The bound is on LIMIT alone, before OFFSET is added: LIMIT 60000 can still use a top-N, LIMIT
// 60001 gets a full sort.
constexpr std::uint64_t kTopLimit = 60000;

// The context and the kinds must describe the same row: build_core passes `context` with `kinds`
// for source rows, and `after` with `after_kinds` for grouped ones.
Result<EvalPtr> compiled(const BoundExpr& e, physical::LowerContext& context, std::span<const std::uint8_t> kinds) {
  QV_TRY(expr::tree::ExprTree tree, physical::lower_expr(e, context));
  return expr::tree::compile(tree, kinds);
}

Collation collation_of(const BoundExpr& e) { return e.collation().value_or(Collation::Binary); }

// An aggregate query's expressions over the operator's output row: group
// keys first, then the aggregate results, then the bare columns.
struct GroupedRow {
  // Held by reference, so the select's GROUP BY list must outlive this object.
  const sql::BoundExprList& keys;
  std::size_t aggregates = 0;
  // Grows as over() meets new columns, so width() is final only once every expression has been
  // rewritten.
  std::vector<BoundExpr> bare;
  // The subqueries answered per joined row, before the grouping: their
  // answers are carried like bare columns, from the group's row.
  const physical::LowerContext* rows = nullptr;

  BoundExpr column(std::size_t position) const {
    BoundExpr::Column c;
    c.source = kGroupedRow;
    c.column = static_cast<sql::ColumnNumber>(position);
    return BoundExpr(c);
  }
  // Rewrites an expression to read the grouped row. With 2 keys and 3 aggregates, the second key
  // becomes column 1, the aggregate in slot 1 becomes column 3, and the first bare column becomes
  // column 5.
  BoundExpr over(const BoundExpr& e) {
    // Whole keys are matched before the expression is taken apart: under GROUP BY a + 1, a
    // selected a + 1 is the key itself, not a bare `a` with 1 added.
    for (std::size_t j = 0; j < keys.size(); ++j)
      if (e == keys[j]) return column(j);
    // Stops here without descending: the call's arguments belong to the source rows, where spec_of
    // compiles them.
    if (const auto* a = e.as<BoundExpr::Aggregate>()) return column(keys.size() + a->slot);
    const auto* sub = e.as<BoundExpr::Subquery>();
    const bool answered = sub != nullptr && rows != nullptr &&
                          (rows->answers.contains(sub->id) || rows->reached_answers.contains(sub->id));
    if (e.as<BoundExpr::Column>() || e.as<BoundExpr::Rowid>() || answered) {
      auto it = std::ranges::find(bare, e);
      // Taken before the push, which may invalidate the iterator. For an expression not yet listed
      // it equals the old size, which is the place the push gives it; a repeated one shares its
      // first place.
      const std::size_t at = static_cast<std::size_t>(it - bare.begin());
      if (it == bare.end()) bare.push_back(e);
      return column(keys.size() + aggregates + at);
    }
    // Any other expression keeps its own node and has its operands rewritten, so sum(x) + a
    // becomes an addition of two grouped columns.
    BoundExpr copy = e;
    for (BoundExpr* child : copy.children_mut()) *child = over(*child);
    return copy;
  }
  std::size_t width() const { return keys.size() + aggregates + bare.size(); }
};

// The most rows a LIMIT/OFFSET pair keeps, for a top-N in place of a sort.
std::optional<std::uint64_t> top_of(std::optional<std::uint64_t> limit, std::uint64_t offset) {
  // The last test keeps the sum from wrapping round. LIMIT 10 OFFSET 5 gives 15, since the skipped
  // rows must be held too; no LIMIT gives none.
  if (!limit || *limit > kTopLimit || *limit > UINT64_MAX - offset) return std::nullopt;
  return *limit + offset;
}

}  // namespace

Result<std::optional<std::uint64_t>> count_of(const sql::OptionalExpr& e, physical::LowerContext& context, bool limit) {
  if (!e) return std::optional<std::uint64_t>();
  // `context.params` is dereferenced, so it must be set whenever there is an expression. Integer
  // affinity is applied first; a value that is still not an integer, NULL included, fails with a
  // mismatch.
  QV_TRY(Value v, constant::evaluate(*e, context.catalog, *context.params, Affinity::Integer));
  if (v.storage_class() != StorageClass::Integer) return fail(DbError::primary(PrimaryCode::Mismatch));
  if (v.as_integer() < 0) return limit ? std::optional<std::uint64_t>() : std::optional<std::uint64_t>(0);
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v.as_integer()));
}

bool uses_row_operators(const sql::PhysicalPlan& plan) {
  // ORDER BY on its own does not count here.
  return plan.grouping != sql::Grouping::None || !plan.select.aggregates.empty() || plan.select.distinct;
}

Result<AggregateSpec> spec_of(const sql::BoundAggregate& call, physical::LowerContext& context,
                              std::span<const std::uint8_t> kinds) {
  AggregateSpec spec;
  spec.collation = call.collation;
  // DISTINCT inside the call compares values under the call's own collation.
  if (call.distinct) spec.distinct = call.collation;
  const std::size_t n = call.arguments.size();
  std::size_t used = n;  // the arguments evaluated per row; the first is `argument`
  auto kind = [&](KindCode code) { spec.kind = AggregateKind::of(code); };
  switch (call.func) {
    // A count with no argument counts rows just as count(*) does, and leaves `argument` unset
    // below.
    case AggregateFunction::Count: kind(call.star || n == 0 ? KindCode::CountStar : KindCode::Count); break;
    case AggregateFunction::Sum: kind(KindCode::Sum); break;
    case AggregateFunction::Total: kind(KindCode::Total); break;
    case AggregateFunction::Avg: kind(KindCode::Avg); break;
    case AggregateFunction::Min: kind(KindCode::Min); break;
    case AggregateFunction::Max: kind(KindCode::Max); break;
    case AggregateFunction::GroupConcat:
      kind(KindCode::GroupConcat);
      if (n >= 2) {
        // For group_concat(x, '-') the separator goes into the kind and only x is compiled. A
        // separator that is not a text literal can differ by row, so it stays an argument and
        // arrives as the first of `extra_args`.
        if (const auto* text = call.arguments[1].as<BoundExpr::Text>()) {
          spec.kind.separator = text->bytes;  // a literal separator: evaluated once, here
          used = 1;
        } else {
          kind(KindCode::GroupConcatComputed);
        }
      }
      // Without params the kind keeps its default length limit.
      if (context.params != nullptr) spec.kind.length_limit = context.params->context.length_limit;
      break;
    case AggregateFunction::JsonGroupArray:
    case AggregateFunction::JsonbGroupArray:
      kind(KindCode::JsonGroupArray);
      spec.kind.jsonb = call.func == AggregateFunction::JsonbGroupArray;
      break;
    case AggregateFunction::JsonGroupObject:
    case AggregateFunction::JsonbGroupObject:
      kind(KindCode::JsonGroupObject);
      spec.kind.jsonb = call.func == AggregateFunction::JsonbGroupObject;
      break;
    case AggregateFunction::Median:
    case AggregateFunction::Percentile:
    case AggregateFunction::PercentileCont:
    case AggregateFunction::PercentileDisc:
      kind(KindCode::Percentile);
      // The four functions share one operator kind and are told apart by this number alone.
      spec.kind.variant = call.func == AggregateFunction::Median           ? 0
                          : call.func == AggregateFunction::Percentile     ? 1
                          : call.func == AggregateFunction::PercentileCont ? 2
                                                                           : 3;
      break;
    case AggregateFunction::GeopolyGroupBbox: kind(KindCode::GeopolyBbox); break;
    case AggregateFunction::VectorSum:
    case AggregateFunction::VectorAvg:
      kind(KindCode::VectorElementwise);
      spec.kind.average = call.func == AggregateFunction::VectorAvg;
      break;
    case AggregateFunction::External: {
      kind(KindCode::Registered);
      // Looked up by name and number of arguments. A missing catalog, a missing name and a failed
      // lookup all end in the same error below.
      spec.kind.body = context.catalog && call.external
                           ? context.catalog->user_aggregate(*call.external, static_cast<std::int32_t>(n))
                           : nullptr;
      if (!spec.kind.body)
        return fail(errors::unhandled("a call to the registered aggregate " + call.external.value_or("") + " from here"));
      break;
    }
    case AggregateFunction::None: return fail(errors::internal("an aggregate call names no aggregate"));
  }
  for (std::size_t i = 0; i < used; ++i) {
    QV_TRY(EvalPtr e, compiled(call.arguments[i], context, kinds));
    if (i == 0)
      spec.argument = std::move(e);
    else
      spec.extra_args.push_back(std::move(e));
  }
  // Compiled against the source row like the arguments, since it decides which rows the call takes
  // in.
  if (call.filter) {
    QV_TRY(spec.filter, compiled(*call.filter, context, kinds));
  }
  for (const sql::BoundOrderTerm& term : call.order_by) {
    QV_TRY(EvalPtr e, compiled(term.expr, context, kinds));
    spec.order_by.emplace_back(std::move(e), aggregate::AggregateOrderTerm{term.collation,
                                                                            term.order == sql::SortOrder::Descending,
                                                                            term.nulls == sql::NullsOrder::First});
  }
  return spec;
}

Result<SinkPtr> build_core(const sql::PhysicalPlan& plan, physical::LowerContext& context,
                           std::span<const std::uint8_t> kinds, TreeCatalog& catalog,
                           std::optional<std::uint64_t> limit, std::uint64_t offset, SinkPtr chain, bool path_order) {
  const sql::BoundSelect& select = plan.select;
  const bool aggregates = plan.grouping != sql::Grouping::None || !select.aggregates.empty();

  // Where the result columns, HAVING and ORDER BY read their values from.
  GroupedRow grouped{select.group_by, select.aggregates.size(), {}, &context};
  std::vector<BoundExpr> results;
  std::vector<BoundExpr> order_values;
  std::optional<BoundExpr> having;
  for (const sql::BoundResultColumn& c : select.columns) results.push_back(aggregates ? grouped.over(c.expr) : c.expr);
  for (const sql::BoundOrderTerm& t : select.order_by) order_values.push_back(aggregates ? grouped.over(t.expr) : t.expr);
  if (aggregates && select.having) having = grouped.over(*select.having);

  // A copy, because `context` is still needed further down to compile aggregate arguments and
  // group keys over the source rows. Without aggregates the two describe the same row.
  physical::LowerContext after = context;
  std::vector<std::uint8_t> after_kinds(kinds.begin(), kinds.end());
  if (aggregates) {
    // The layout takes its width from `grouped`, so results, ORDER BY and HAVING must all have
    // been rewritten by now: a bare column added later would have no place in it.
    auto layout = std::make_shared<TreeLayout>();
    for (std::uint64_t i = 0; i < grouped.width(); ++i) layout->column_map.push_back(i);
    layout->width = grouped.width();
    after.sources = {{kGroupedRow, physical::SourceColumns{layout, 0, false}}};
    after_kinds.assign(grouped.width(), 3);
  }

  // The visible columns. Sort values are appended behind them, so positions below `width` are
  // results and the rest are hidden.
  const std::size_t width = results.size();
  std::vector<EvalPtr> projected;
  for (const BoundExpr& e : results) {
    QV_TRY(EvalPtr compiled_one, compiled(e, after, after_kinds));
    projected.push_back(std::move(compiled_one));
  }
  // Groups streamed in the walk's order, or hashed groups in key order, may already stand in the ORDER BY's.
  const bool streams = path_order && plan.groups_in_order;
  // Three outcomes: none means the order must be sorted for, while true or false means hashed
  // groups come out in the ORDER BY's order, true being the descending case. The test below asks
  // only whether there is an answer, so false skips the sort as well.
  const std::optional<bool> key_order =
      !select.group_by.empty() && !streams ? key_order_answers(select) : std::nullopt;
  if (!select.order_by.empty() && !(path_order && !plan.sorts_for_order_by) && !key_order) {
    std::vector<EvalPtr> trim;
    // Drops the hidden sort values again. With 2 result columns and one ORDER BY term, the sort
    // sees 3 columns, its key is column 2, and only columns 0 and 1 go on.
    for (std::size_t i = 0; i < width; ++i) trim.push_back(expr::nodes::column(i));
    chain = std::make_unique<ops::row::Project>(std::move(trim), std::move(chain));
    std::vector<SortKey> keys;
    for (std::size_t k = 0; k < select.order_by.size(); ++k) {
      const sql::BoundOrderTerm& term = select.order_by[k];
      QV_TRY(EvalPtr e, compiled(order_values[k], after, after_kinds));
      projected.push_back(std::move(e));
      keys.push_back(SortKey{term.collation, width + k, term.order == sql::SortOrder::Descending,
                             term.nulls == sql::NullsOrder::First});
    }
    // DISTINCT is placed ahead of this step in the row flow, so duplicates do not use up places in
    // the top-N.
    if (const std::optional<std::uint64_t> top = top_of(limit, offset))
      chain = std::make_unique<ops::order::TopN>(std::move(keys), *top, std::move(chain));
    else
      chain = std::make_unique<ops::order::Sort>(std::move(keys), std::move(chain), catalog.spill());
  }
  if (select.distinct) {
    // Read from the columns as the select gives them, not from `results`, which in an aggregate
    // query hold references into the grouped row.
    std::vector<Collation> collations;
    for (const sql::BoundResultColumn& c : select.columns) collations.push_back(collation_of(c.expr));
    if (path_order && plan.distinct_in_order)
      chain = std::make_unique<ops::aggregate::AdjacentDistinct>(std::move(collations), width, std::move(chain));
    else
      chain = std::make_unique<ops::order::Distinct>(std::move(collations), width, std::move(chain));
  }
  // Must come after the ORDER BY block, which appends its values to `projected`.
  chain = std::make_unique<ops::row::Project>(std::move(projected), std::move(chain));
  if (!aggregates) return chain;

  // Sits between the aggregate and the projection, so a rejected group is never projected,
  // compared for DISTINCT or sorted.
  if (having) {
    QV_TRY(EvalPtr predicate, compiled(*having, after, after_kinds));
    chain = std::make_unique<ops::row::Filter>(std::move(predicate), std::move(chain));
  }
  std::vector<AggregateSpec> specs;
  // The order of `specs` is a contract with GroupedRow: first the select's aggregates by slot,
  // then the bare columns in the order they were found. Any other order would make the rewritten
  // expressions read the wrong column.
  for (const sql::BoundAggregate& call : select.aggregates) {
    QV_TRY(AggregateSpec spec, spec_of(call, context, kinds));
    specs.push_back(std::move(spec));
  }
  // A bare column takes its value from the row that gave the last min() or
  // max() its value, else from the group's first row.
  const sql::BoundAggregate* followed = nullptr;
  for (const sql::BoundAggregate& call : select.aggregates)
    if ((call.func == AggregateFunction::Min || call.func == AggregateFunction::Max) && !call.arguments.empty())
      followed = &call;
  for (const BoundExpr& bare : grouped.bare) {
    AggregateSpec spec;
    spec.kind = AggregateKind::of(KindCode::BareColumn);
    QV_TRY(spec.argument, compiled(bare, context, kinds));
    if (followed) {
      // For max(age) beside a bare name, the name's spec gets 1 and age as its extra argument, so
      // it can follow the row with the greatest age. It takes the collation of that call too, so
      // both rank values alike.
      spec.kind.follow = followed->func == AggregateFunction::Min ? -1 : 1;
      spec.collation = followed->collation;
      QV_TRY(EvalPtr e, compiled(followed->arguments[0], context, kinds));
      spec.extra_args.push_back(std::move(e));
    }
    specs.push_back(std::move(spec));
  }
  if (select.group_by.empty()) return SinkPtr(std::make_unique<ops::aggregate::SimpleAggregate>(std::move(specs), std::move(chain)));
  std::vector<EvalPtr> keys;
  std::vector<Collation> key_collations;
  // Keys keep the GROUP BY order because GroupedRow puts key j at column j.
  for (const BoundExpr& key : select.group_by) {
    QV_TRY(EvalPtr e, compiled(key, context, kinds));
    keys.push_back(std::move(e));
    key_collations.push_back(collation_of(key));
  }
  if (streams)
    return SinkPtr(std::make_unique<ops::aggregate::StreamAggregate>(std::move(keys), std::move(key_collations),
                                                                     std::move(specs), std::move(chain)));
  auto hashed = std::make_unique<ops::aggregate::HashAggregate>(std::move(keys), std::move(key_collations),
                                                                std::move(specs), std::move(chain));
  if (key_order == std::optional<bool>(true)) hashed->going_down();
  return SinkPtr(std::move(hashed));
}

Result<physical::run::RunOutput> run_compound(const sql::PhysicalPlan& plan, physical::params::Params& params,
                                              TreeCatalog& catalog) {
  // The first core alone: the compound's ORDER BY, LIMIT and OFFSET apply to the whole.
  sql::PhysicalPlan first = plan;
  // Only the copy is stripped; the arms and the closing clauses are read from `plan` below.
  first.compounds.clear();
  first.select.order_by.clear();
  first.select.limit = {};
  first.select.offset = {};
  // `out` is also what is returned, with its rows replaced, so the first core's column names
  // become the compound's.
  QV_TRY(physical::run::RunOutput out, physical::run::run_select(first, params, catalog));

  // Each column's collation: the first arm's that has one.
  std::vector<Collation> collations;
  for (std::size_t i = 0; i < plan.select.columns.size(); ++i) {
    // If the first core's column has no collation and the second arm's is NOCASE, the column is
    // compared as NOCASE throughout.
    std::optional<Collation> c = plan.select.columns[i].expr.collation();
    for (std::size_t a = 0; !c && a < plan.compounds.size(); ++a)
      if (i < plan.compounds[a].plan.select.columns.size()) c = plan.compounds[a].plan.select.columns[i].expr.collation();
    collations.push_back(c.value_or(Collation::Binary));
  }

  RowSet left = std::move(out.rows);
  // Each result becomes the left side of the next step, so A UNION B EXCEPT C is (A UNION B)
  // EXCEPT C.
  for (const sql::PlannedArm& arm : plan.compounds) {
    QV_TRY(physical::run::RunOutput right, physical::run::run_select(arm.plan, params, catalog));
    const setop::Kind kind = arm.op == sql::CompoundOp::Union       ? setop::Kind::Union
                             : arm.op == sql::CompoundOp::UnionAll  ? setop::Kind::UnionAll
                             : arm.op == sql::CompoundOp::Intersect ? setop::Kind::Intersect
                                                                    : setop::Kind::Except;
    setop::SetKeys keys(collations);
    // These two test left rows against the right arm, so its keys must be complete before `keys`
    // is moved into the operator and the first left row is pushed.
    if (kind == setop::Kind::Except || kind == setop::Kind::Intersect) {
      QV_TRY(bool stopped, ops::collect::emit_rows(right.rows, keys));
      (void)stopped;
    }
    auto result = std::make_shared<RowSet>();
    setop::SetOp op(kind, collations, std::move(keys), std::make_unique<ops::collect::CollectInto>(std::nullopt, result));
    QV_TRY(bool stopped, ops::collect::emit_rows(left, op));
    if (kind == setop::Kind::Union || kind == setop::Kind::UnionAll) {
      // Marks the boundary between the arms, so it has to fall after the last left row and before
      // the first right one.
      op.next_arm();
      QV_TRY(stopped, ops::collect::emit_rows(right.rows, op));
    }
    (void)stopped;
    // The result is taken only after finish, so whatever the operator puts out at the end is
    // included.
    QV_TRY_VOID(op.finish());
    left = std::move(*result);
  }

  physical::LowerContext context;
  context.params = &params;
  context.catalog = &catalog;
  if (!plan.select.order_by.empty()) {
    std::vector<SortKey> keys;
    for (const sql::BoundOrderTerm& term : plan.select.order_by) {
      // Terms must already be bound to result positions; anything else fails, though only after
      // all the arms have run.
      const auto* position = term.expr.as<BoundExpr::SorterColumn>();
      if (!position) return fail(errors::unhandled("a compound ORDER BY term that is not a result column"));
      keys.push_back(SortKey{term.collation, position->column, term.order == sql::SortOrder::Descending,
                             term.nulls == sql::NullsOrder::First});
    }
    ops::order::sort_rows(left, keys);
  }
  QV_TRY(std::optional<std::uint64_t> limit, count_of(plan.select.limit, context, true));
  QV_TRY(std::optional<std::uint64_t> offset, count_of(plan.select.offset, context, false));
  // Clamped to the row count, so an OFFSET of 10 over 4 rows erases all 4 instead of running past
  // the end.
  const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(offset.value_or(0), left.size()));
  left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(skip));
  // Applied to what OFFSET left: 7 rows with OFFSET 2 and LIMIT 3 shrink to 5, then to 3.
  if (limit && *limit < left.size()) left.resize(static_cast<std::size_t>(*limit));
  out.rows = std::move(left);
  return out;
}

}  // namespace qv::exec::rowop
