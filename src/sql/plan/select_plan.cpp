/*
 * Rewrites a bound SELECT, then plans it source by source. plan_level simplifies outer joins,
 * flattens and pushes conditions before it gathers the WHERE conjuncts and the inner joins' ON
 * conjuncts into one pool, since the rewrites change the select that the pool is read from. The
 * sources are then planned in join order against one shared set of consumed marks: a term that a
 * path answers is marked, and a term left unmarked is placed as a filter afterwards. Compound arms
 * go through plan_level again.
 */
#include "sql/plan/select_plan.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "sql/bound/bound_utilities.h"
#include "sql/plan/conjunction.h"
#include "sql/plan/flatten.h"
#include "sql/plan/order.h"
#include "sql/plan/path_cost.h"
#include "sql/plan/pushdown.h"
#include "sql/plan/source_plan.h"
#include "sql/plan/terms.h"

namespace qv::sql::plan {
namespace {

bool is_right_or_full(JoinKind join) { return join == JoinKind::Right || join == JoinKind::Full; }
// For these joins an ON condition filters just as a WHERE condition does, so build_pool may mix
// the two. The ON of a LEFT, RIGHT or FULL join also decides which rows are padded with NULLs and
// has to stay with its join.
bool is_inner(JoinKind join) { return join == JoinKind::Comma || join == JoinKind::Inner || join == JoinKind::Cross; }

// t.h = x over a hidden column h of a virtual table t: a table-valued function argument.
bool is_hidden_argument(const BoundSelect& select, const BoundExpr& term) {
  const auto* compare = term.as<BoundExpr::Compare>();
  // place_after_arguments relies on this shape: it takes the function from the left side and the
  // sources its argument reads from the right.
  if (compare == nullptr || compare->op != BinaryOp::Equal) return false;
  const auto* column = compare->left->as<BoundExpr::Column>();
  if (column == nullptr) return false;
  for (const BoundSource& source : select.sources) {
    if (source.id != column->source || !source.table) continue;
    const TableInfo& table = *source.table;
    return table.kind == TableKind::Virtual && column->column < table.columns.size() &&
           table.columns[column->column].hidden;
  }
  return false;
}

// Whether `expr` is sure to be NULL when every column of `source` is. The answer must hold under a
// NOT as well, so NULL is asked for and not merely false. Kinds that are not listed count as
// unproven and give false, which only costs a missed simplification.
bool strict_in(const BoundExpr& expr, SourceId source) {
  switch (expr.kind()) {
    case BoundExpr::Kind::Column:
      return expr.as<BoundExpr::Column>()->source == source;
    case BoundExpr::Kind::Rowid:
      return expr.as<BoundExpr::Rowid>()->source == source;
    case BoundExpr::Kind::Unary:
    case BoundExpr::Kind::Arithmetic:
    case BoundExpr::Kind::Compare:
    case BoundExpr::Kind::Not:
    case BoundExpr::Kind::Cast:
    case BoundExpr::Kind::SorterColumn: {
      const auto children = expr.children();
      return std::any_of(children.begin(), children.end(),
                         [&](const BoundExpr* child) { return strict_in(*child, source); });
    }
    // One NULL side is not enough: NULL AND 0 is 0, and a NOT above would turn that into 1.
    case BoundExpr::Kind::And: {
      const auto& both = *expr.as<BoundExpr::And>();
      return strict_in(*both.left, source) && strict_in(*both.right, source);
    }
    // Both sides are needed here too, since NULL OR 1 is 1.
    case BoundExpr::Kind::Or: {
      const auto& either = *expr.as<BoundExpr::Or>();
      return strict_in(*either.left, source) && strict_in(*either.right, source);
    }
    // Only the operand counts. With a NULL bound the result can still be false: 5 BETWEEN NULL AND
    // 3 is NULL AND false, which is false.
    case BoundExpr::Kind::Between:
      return strict_in(*expr.as<BoundExpr::Between>()->operand, source);
    // An empty list has no comparison that could yield NULL, so a NULL operand proves nothing
    // there.
    case BoundExpr::Kind::InList: {
      const auto& in = *expr.as<BoundExpr::InList>();
      return !in.list.empty() && strict_in(*in.operand, source);
    }
    default:
      return false;
  }
}

const BoundSource* source_by_id(const BoundSelect& select, SourceId id) {
  for (const BoundSource& source : select.sources) {
    if (source.id == id) return &source;
  }
  return nullptr;
}

// One term of the pool and, below a RIGHT or FULL join, where it came from.
struct PoolTerm {
  // False for the ON conjunct of an inner join. plan_one needs the difference when a RIGHT or FULL
  // join follows, because WHERE is tested after that join and such an ON before it.
  bool from_where = true;
  std::optional<std::size_t> right_join;  // the FROM position of the RIGHT or FULL join an ON term belongs to
};

// The two lists run in parallel: origins[i] describes terms[i], and plan_level's consumed marks
// use the same index.
struct TermPool {
  BoundExprList terms;
  std::vector<PoolTerm> origins;
};

// The WHERE conjuncts come first, then the ON conjuncts of inner joins in FROM order. The ON of a
// LEFT, RIGHT or FULL join is left out; plan_one takes it from the source itself.
TermPool build_pool(const BoundSelect& select) {
  TermPool pool;
  if (select.filter) append_conjuncts(*select.filter, pool.terms);
  pool.origins.assign(pool.terms.size(), PoolTerm{});
  const bool outer = std::any_of(select.sources.begin(), select.sources.end(),
                                 [](const BoundSource& source) { return is_right_or_full(source.join); });
  for (std::size_t k = 0; k < select.sources.size(); ++k) {
    const BoundSource& source = select.sources[k];
    if (!is_inner(source.join) || !source.constraint) continue;
    std::optional<std::size_t> right;
    if (outer) {
      // The nearest RIGHT or FULL join after the source is the one its ON term must be tested
      // before. In a JOIN b ON p RIGHT JOIN c, p gets position 2, that of c; tested after the
      // join, p would also drop the rows of c that found no partner.
      for (std::size_t j = k + 1; j < select.sources.size(); ++j) {
        if (is_right_or_full(select.sources[j].join)) {
          right = j;
          break;
        }
      }
    }
    append_conjuncts(*source.constraint, pool.terms);
    // Growing the list fills only the new entries, so the origins of earlier terms stay as they
    // are.
    pool.origins.resize(pool.terms.size(), PoolTerm{false, right});
  }
  return pool;
}

// A table-valued function comes after the sources its arguments read: its
// rows exist only for their values, so no source before it may be sought
// through what it gives in place of its arguments.
void place_after_arguments(const BoundSelect& select, const BoundExprList& terms, std::vector<SourceId>& order) {
  // Moving one function can put it behind another that reads it, so the terms are gone through
  // again until nothing moves. The number of rounds is capped by the number of sources, which ends
  // the loop even if two functions read each other.
  for (std::size_t round = 0; round < order.size(); ++round) {
    bool moved = false;
    for (const BoundExpr& term : terms) {
      if (!is_hidden_argument(select, term)) continue;
      const auto* compare = term.as<BoundExpr::Compare>();
      const SourceId function = compare->left->as<BoundExpr::Column>()->source;
      const auto at = std::find(order.begin(), order.end(), function);
      if (at == order.end()) continue;
      const auto here = static_cast<std::size_t>(at - order.begin());
      std::size_t last = here;
      for (SourceId read : sources_read(*compare->right)) {
        // An argument source outside this run is ignored: join_order emits the runs one by one,
        // and only the order within this one can change here.
        const auto p = std::find(order.begin(), order.end(), read);
        if (p != order.end()) last = std::max(last, static_cast<std::size_t>(p - order.begin()));
      }
      if (last == here) continue;
      order.erase(at);
      // The erase has shifted the later entries down by one, so inserting at `last` lands just
      // behind the source read. With {f, a, b} and f reading b, last is 2: the erase leaves {a, b}
      // and the insert gives {a, b, f}.
      order.insert(order.begin() + static_cast<std::ptrdiff_t>(last), function);
      moved = true;
    }
    if (!moved) return;
  }
}

// Only neighbouring comma and INNER sources may trade places. A CROSS, LEFT, RIGHT or FULL source
// keeps its position and ends the run before it: a, b LEFT JOIN c, d gives the run {a, b}, then c,
// then the run {d}.
std::vector<SourceId> join_order(const SelectScope& scope, const TermPool& pool, Levers levers) {
  std::vector<SourceId> order;
  std::vector<SourceId> run;
  auto emit_run = [&]() {
    std::vector<SourceId> ordered = order_join_run(scope, pool.terms, run, levers);
    place_after_arguments(scope.select, pool.terms, ordered);
    for (SourceId id : ordered) order.push_back(id);
    run.clear();
  };
  for (const BoundSource& source : scope.select.sources) {
    if (source.join == JoinKind::Comma || source.join == JoinKind::Inner) {
      run.push_back(source.id);
    } else {
      emit_run();
      order.push_back(source.id);
    }
  }
  emit_run();
  return order;
}

// Later means later in FROM order, and a LEFT join does not count. The source is recognised by its
// address, so it must be an element of select.sources and not a copy.
bool has_later_outer_join(const BoundSelect& select, const BoundSource& source) {
  bool after = false;
  for (const BoundSource& other : select.sources) {
    if (&other == &source) {
      after = true;
    } else if (after && is_right_or_full(other.join)) {
      return true;
    }
  }
  return false;
}

// Plans the source at `position` of the join order. The terms offered to its path depend on its
// join: the pool for an inner join, its own ON for a LEFT join, none for a RIGHT or FULL join of
// an ordinary table. Only the pool's marks go back to the caller through `consumed`.
PlannedSource plan_one(const SelectScope& scope, const BoundSource& source, std::size_t position,
                       const std::vector<SourceId>& order, const TermPool& pool, Consumed& consumed, Levers levers) {
  const BoundSelect& select = scope.select;
  PlannedSource planned;
  planned.alias = source.alias;
  planned.schema = source.written_schema;
  planned.table = source.table;
  planned.id = source.id;
  planned.join = source.join;
  const bool plain_table = source.rows_kind() == BoundSource::RowsKind::Table;
  const bool is_virtual = plain_table && source.table && source.table->module;
  std::optional<BoundExprList> offered_on;  // the ON conjuncts a virtual table's path was offered
  Consumed on_marks;

  if (is_inner(source.join) || !plain_table) {
    if (has_later_outer_join(select, source)) {
      // If a path used a WHERE term here, rows would go missing before the later RIGHT or FULL
      // join and their partners would come out as unmatched. Marking these terms beforehand in a
      // copy hides them from the path. Function arguments stay on offer, because they choose the
      // function's rows.
      Consumed marks = consumed;
      for (std::size_t i = 0; i < pool.terms.size(); ++i) {
        if (pool.origins[i].from_where && !is_hidden_argument(select, pool.terms[i])) marks[i] = 1;
      }
      planned.access = plan_source(position, order, source, scope, pool.terms, marks, levers);
      // The marks set beforehand are not copied back, so the WHERE terms stay unconsumed and
      // plan_level still places them.
      for (std::size_t i = 0; i < pool.terms.size(); ++i) {
        if (!pool.origins[i].from_where || is_hidden_argument(select, pool.terms[i])) consumed[i] = marks[i];
      }
    } else {
      planned.access = plan_source(position, order, source, scope, pool.terms, consumed, levers);
    }
  } else if ((source.join == JoinKind::Left || (is_virtual && is_right_or_full(source.join))) && source.constraint) {
    BoundExprList on = conjunction(*source.constraint);
    on_marks.assign(on.size(), 0);
    // A RIGHT or FULL join keeps the virtual table's unmatched rows: only
    // the function arguments, which choose its rows, may go to its module.
    if (is_right_or_full(source.join))
      for (std::size_t i = 0; i < on.size(); ++i)
        if (!is_hidden_argument(select, on[i])) on_marks[i] = 1;
    planned.access = plan_source(position, order, source, scope, on, on_marks, levers);
    // The marks that only hid terms from the module are taken back; otherwise the rebuilt
    // constraint below would lose those conditions.
    if (is_right_or_full(source.join))
      for (std::size_t i = 0; i < on.size(); ++i)
        if (!is_hidden_argument(select, on[i])) on_marks[i] = 0;
    // For a virtual table this stays false, since its constraint is cut down to the unanswered
    // conjuncts instead.
    planned.constraint_consumed =
        !is_virtual && std::all_of(on_marks.begin(), on_marks.end(), [](std::uint8_t mark) { return mark != 0; });
    offered_on = std::move(on);
  } else {
    // No term may narrow this read: a RIGHT or FULL join also returns the rows of its table that
    // match nothing, and a LEFT join without ON has no condition to offer.
    Consumed none;
    planned.access = plan_source(position, order, source, scope, {}, none, levers);
  }

  // The ON of an inner join is already in the pool, so planned.constraint stays empty for it and
  // the condition is not tested twice.
  if (!is_inner(source.join)) {
    if (is_virtual && offered_on) {
      BoundExprList left;
      for (std::size_t i = 0; i < offered_on->size(); ++i) {
        if (on_marks[i] == 0) left.push_back((*offered_on)[i]);
      }
      planned.constraint = and_all(std::move(left));
    } else {
      planned.constraint = source.constraint;
    }
  }
  if (source.table) {
    const Estimate estimate = path_cost(*source.table, planned.access);
    planned.cost = estimate.cost;
    planned.rows = estimate.rows;
  }
  return planned;
}

void and_onto(OptionalExpr& slot, const BoundExpr& term) { slot = and_of(std::move(slot), box(term)); }

// plan_select, told whether subquery expressions may be there to find.
PhysicalPlan plan_level(BoundSelect select, Levers levers, bool in_compound, SubqueryExpressions subqueries);

}  // namespace

PhysicalPlan plan_select_with(BoundSelect select, Levers levers) {
  return plan_select_with(std::move(select), levers, SubqueryExpressions::Maybe);
}

PhysicalPlan plan_select_with(BoundSelect select, Levers levers, SubqueryExpressions subqueries) {
  // Read before the call, because the move empties the select.
  const bool compound = !select.compounds.empty();
  return plan_level(std::move(select), levers, compound, subqueries);
}

// Nested selects planned through here are searched for subquery expressions even if the outer
// caller passed None for its own level.
PhysicalPlan plan_select(BoundSelect select, Levers levers, bool in_compound) {
  return plan_level(std::move(select), levers, in_compound, SubqueryExpressions::Maybe);
}

namespace {

PhysicalPlan plan_level(BoundSelect select, Levers levers, bool in_compound, SubqueryExpressions subqueries) {
  const bool outer_or_subquery = std::any_of(select.sources.begin(), select.sources.end(), [](const BoundSource& s) {
    return s.rows_kind() == BoundSource::RowsKind::Subquery || s.join == JoinKind::Left || is_right_or_full(s.join);
  });
  if (outer_or_subquery) simplify_outer_joins(select);
  // Flattening brings a subquery's sources and conditions into this select, which can let the
  // WHERE clause reject null rows it could not be tested against before.
  if (flatten_subqueries(select, in_compound)) simplify_outer_joins(select);
  keep_useful_shared_marks(select);
  pushdown::push_conditions(select);
  // Asked again and not taken from the first test, since flattening may have dissolved the
  // subqueries.
  if (std::any_of(select.sources.begin(), select.sources.end(),
                  [](const BoundSource& s) { return s.rows_kind() == BoundSource::RowsKind::Subquery; })) {
    prune_subquery_columns(select);
  }

  PhysicalPlan plan;
  // The arms are taken out before the select moves into the plan, so plan.select holds the first
  // member alone. What follows refers to plan.select through `core`, as the parameter has been
  // moved from.
  std::vector<CompoundArm> arms = std::move(select.compounds);
  select.compounds.clear();
  const bool compound = !arms.empty();
  plan.select = std::move(select);
  plan.levers = levers;
  const BoundSelect& core = plan.select;
  ColumnUses uses;
  const SelectScope scope{core, compound, &uses};

  const TermPool pool = build_pool(core);
  // One mark per pool term, shared by the sources in join order: a term consumed by an earlier
  // source's path is no longer there for a later one.
  Consumed consumed(pool.terms.size(), 0);
  const std::vector<SourceId> order = join_order(scope, pool, levers);

  for (std::size_t p = 0; p < order.size(); ++p) {
    const BoundSource* source = source_by_id(core, order[p]);
    if (source == nullptr) continue;
    plan.sources.push_back(plan_one(scope, *source, p, order, pool, consumed, levers));
  }
  plan.source_filters.resize(plan.sources.size());
  // What the path choices learnt of the sources' columns goes on to the executor.
  for (PlannedSource& planned : plan.sources) planned.reads = uses.held(planned.id);

  // An ON term from below a RIGHT or FULL join that no path took goes to that join's source as a
  // pushed condition. Marking it keeps the next loop from placing it a second time as an ordinary
  // filter.
  for (std::size_t i = 0; i < pool.terms.size(); ++i) {
    if (consumed[i] != 0 || !pool.origins[i].right_join) continue;
    const SourceId target = core.sources[*pool.origins[i].right_join].id;
    for (PlannedSource& planned : plan.sources) {
      if (planned.id == target) and_onto(planned.pushed, pool.terms[i]);
    }
    consumed[i] = 1;
  }

  // A remaining term goes to the latest source it reads, where all its values are present. With
  // the order {b, a, c}, a.x = b.y goes to position 1. Sources that are not in this order, such as
  // those of an enclosing query, do not count.
  for (std::size_t i = 0; i < pool.terms.size(); ++i) {
    if (consumed[i] != 0) continue;
    const BoundExpr& term = pool.terms[i];
    std::optional<std::size_t> last;
    for (SourceId read : sources_read(term)) {
      const auto at = std::find(order.begin(), order.end(), read);
      if (at == order.end()) continue;
      const auto position = static_cast<std::size_t>(at - order.begin());
      last = last ? std::max(*last, position) : position;
    }
    // A term that reads no source could be tested once, but a volatile function may answer
    // differently for each row, so such a term goes to the last source.
    if (!last && !plan.sources.empty() && pushdown::calls_a_volatile_function(term)) last = plan.sources.size() - 1;
    if (last && *last < plan.source_filters.size()) {
      and_onto(plan.source_filters[*last], term);
    } else {
      and_onto(plan.constant_filter, term);
    }
  }

  set_order_flags(plan, compound, levers);

  for (CompoundArm& arm : arms)
    plan.compounds.push_back({arm.op, plan_level(std::move(arm.select), levers, true, subqueries)});

  if (subqueries == SubqueryExpressions::None) return plan;
  // The compound arms were moved out of plan.select, so their planned forms answer for them.
  plan.has_subquery = select_holds_subquery(plan.select) ||
                      std::any_of(plan.source_filters.begin(), plan.source_filters.end(),
                                  [](const OptionalExpr& filter) { return filter && holds_subquery(*filter); }) ||
                      (plan.constant_filter && holds_subquery(*plan.constant_filter)) ||
                      std::any_of(plan.compounds.begin(), plan.compounds.end(),
                                  [](const PlannedArm& arm) { return arm.plan.has_subquery; });
  return plan;
}

}  // namespace

// Only the WHERE clause is consulted, without function arguments, since those select a function's
// rows and do not test them. Each join is read afresh, so one change can lead to the next: for a
// FULL JOIN b WHERE a.x = 1 AND b.y = 2, a turns the join into LEFT and b then turns it into
// INNER.
void simplify_outer_joins(BoundSelect& select) {
  if (!select.filter) return;
  BoundExprList kept;
  for (BoundExpr& term : conjunction(*select.filter)) {
    if (!is_hidden_argument(select, term)) kept.push_back(std::move(term));
  }
  const OptionalExpr test = and_all(std::move(kept));
  if (!test) return;
  for (std::size_t e = 0; e < select.sources.size(); ++e) {
    BoundSource& source = select.sources[e];
    const bool later_outer = std::any_of(select.sources.begin() + static_cast<std::ptrdiff_t>(e) + 1,
                                         select.sources.end(),
                                         [](const BoundSource& s) { return is_right_or_full(s.join); });
    const bool candidate = source.join == JoinKind::Left || source.join == JoinKind::Full || later_outer;
    if (!candidate || !rejects_null_of(*test, source.id)) continue;
    if (source.join == JoinKind::Left) source.join = JoinKind::Inner;
    // A FULL join pads this source with NULLs for unmatched rows on its left. With those rejected,
    // only its own unmatched rows remain, which is what a RIGHT join keeps.
    if (source.join == JoinKind::Full) source.join = JoinKind::Right;
    // A later RIGHT or FULL join pads this source with NULLs for its own unmatched rows. Once
    // those are rejected, RIGHT keeps only matches and FULL only the unmatched rows of its left
    // side.
    if (later_outer) {
      for (std::size_t j = e + 1; j < select.sources.size(); ++j) {
        if (select.sources[j].join == JoinKind::Right) select.sources[j].join = JoinKind::Inner;
        if (select.sources[j].join == JoinKind::Full) select.sources[j].join = JoinKind::Left;
      }
    }
  }
}

// False means unproven. For an AND at the top one rejecting side is enough, because a row passes
// only when both are true; strict_in asks for both, as its result may sit under a NOT.
bool rejects_null_of(const BoundExpr& condition, SourceId source) {
  if (const auto* both = condition.as<BoundExpr::And>()) {
    return rejects_null_of(*both->left, source) || rejects_null_of(*both->right, source);
  }
  if (const auto* collate = condition.as<BoundExpr::Collate>()) return rejects_null_of(*collate->operand, source);
  if (const auto* test = condition.as<BoundExpr::IsNull>()) {
    // x IS NOT NULL is false for a NULL x. A plain IS NULL falls through to strict_in, which does
    // not list it and so gives false.
    if (test->negated) return strict_in(*test->operand, source);
  }
  return strict_in(condition, source);
}

bool select_holds_subquery(const BoundSelect& select) {
  auto holds = [](const OptionalExpr& expr) { return expr && holds_subquery(*expr); };
  auto any = [](const BoundExprList& list) {
    return std::any_of(list.begin(), list.end(), [](const BoundExpr& expr) { return holds_subquery(expr); });
  };
  auto terms = [](const std::vector<BoundOrderTerm>& order) {
    return std::any_of(order.begin(), order.end(), [](const BoundOrderTerm& term) { return holds_subquery(term.expr); });
  };
  if (holds(select.filter) || any(select.group_by) || holds(select.having)) return true;
  if (std::any_of(select.columns.begin(), select.columns.end(),
                  [](const BoundResultColumn& column) { return holds_subquery(column.expr); })) {
    return true;
  }
  if (terms(select.order_by) || holds(select.limit) || holds(select.offset)) return true;
  if (std::any_of(select.values.begin(), select.values.end(), any)) return true;
  if (aggregates_hold_subquery(select.aggregates) || windows_hold_subquery(select.windows)) return true;
  for (const BoundSource& source : select.sources) {
    if (holds(source.constraint)) return true;
    if (const auto* sub = std::get_if<BoundSource::Subquery>(&source.rows)) {
      if (sub->select && select_holds_subquery(*sub->select)) return true;
    }
  }
  return false;
}

}  // namespace qv::sql::plan
