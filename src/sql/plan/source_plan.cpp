/*
 * Chooses how one source of a select is read. plan_source sends subqueries and recursive bodies
 * back through plan_select, tries a vector search next, hands a virtual table the constraints and
 * order its module could use, and prices the candidate paths of an ordinary table against each
 * other. The terms that the chosen path answers are marked in `consumed`, and the caller must
 * place what is left unmarked. ColumnUses keeps what was learnt about the columns read, so that it
 * is worked out once per source.
 */
#include "sql/plan/source_plan.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "sql/bound/column_names.h"
#include "sql/bound/bound_utilities.h"
#include "sql/bound/column_use.h"
#include "sql/plan/flatten.h"
#include "sql/plan/index_path.h"
#include "sql/plan/order.h"
#include "sql/plan/path_cost.h"
#include "sql/plan/rowid_path.h"
#include "sql/plan/select_plan.h"
#include "sql/plan/vector_path.h"

namespace qv::sql::plan {
namespace {

// A result that is a plain column passes on its affinity, and other expressions count as Blob.
// Real is kept only if column_affinity_if_any reports a numeric affinity for the result: with no
// answer, Blob or Text, the column becomes Blob.
std::vector<Affinity> result_affinities(const BoundSelect& select) {
  std::vector<Affinity> affinities;
  for (std::size_t i = 0; i < select.columns.size(); ++i) {
    Affinity affinity = Affinity::Blob;
    if (const auto* column = select.columns[i].expr.as<BoundExpr::Column>()) {
      affinity = column->affinity;
      if (affinity == Affinity::Real) {
        const auto code = column_names::column_affinity_if_any(select, i);
        const bool numeric = code && *code != Affinity::Blob && *code != Affinity::Text;
        if (!numeric) affinity = Affinity::Blob;
      }
    }
    affinities.push_back(affinity);
  }
  return affinities;
}

// plan_select takes its select by value, so its rewrites work on a copy, while affinities, width
// and correlation are read from the select as bound.
AccessPath subquery_path(const BoundSelect& select, Levers levers) {
  AccessPath::Subquery path;
  path.affinities = result_affinities(select);
  path.columns = column_names::result_width(select);
  path.correlated = !select.correlations.empty();
  path.plan = plan_select(select, levers, !select.compounds.empty());
  return path;
}

// The arms keep their order and their operators. Each arm is planned on its own and counts as a
// compound member only if it has compound arms itself.
std::vector<PlannedArm> planned_arms(const std::vector<CompoundArm>& arms, Levers levers) {
  std::vector<PlannedArm> planned;
  planned.reserve(arms.size());
  for (const CompoundArm& arm : arms) {
    planned.push_back({arm.op, plan_select(arm.select, levers, !arm.select.compounds.empty())});
  }
  return planned;
}

// The width is taken from the first seed; without seeds `columns` keeps its default.
AccessPath recursive_path(const RecursiveBody& body, Levers levers) {
  AccessPath::Recursive path;
  path.seeds = planned_arms(body.seeds, levers);
  path.steps = planned_arms(body.steps, levers);
  path.order_by = body.order_by;
  path.limit = body.limit;
  path.offset = body.offset;
  if (!body.seeds.empty()) path.columns = column_names::result_width(body.seeds.front().select);
  return path;
}

// Operators without a counterpart give no value, and virtual_constraint then offers nothing for
// the term.
std::optional<vtab::ConstraintOp> constraint_op(BinaryOp op) {
  switch (op) {
    case BinaryOp::Equal: return vtab::ConstraintOp::Eq;
    case BinaryOp::NotEqual: return vtab::ConstraintOp::Ne;
    case BinaryOp::Less: return vtab::ConstraintOp::Lt;
    case BinaryOp::LessEqual: return vtab::ConstraintOp::Le;
    case BinaryOp::Greater: return vtab::ConstraintOp::Gt;
    case BinaryOp::GreaterEqual: return vtab::ConstraintOp::Ge;
    default: return std::nullopt;
  }
}

vtab::ConstraintOp pattern_op(PatternOp op) {
  switch (op) {
    case PatternOp::Like: return vtab::ConstraintOp::Like;
    case PatternOp::Glob: return vtab::ConstraintOp::Glob;
    case PatternOp::Regexp: return vtab::ConstraintOp::Regexp;
    case PatternOp::Match: return vtab::ConstraintOp::Match;
  }
  return vtab::ConstraintOp::Like;
}

// Null for any other expression and for a column of another source, so callers can test for
// ownership and kind in one step.
const BoundExpr::Column* column_of(const BoundExpr& expr, SourceId source) {
  const auto* column = expr.as<BoundExpr::Column>();
  return column != nullptr && column->source == source ? column : nullptr;
}

// The constraint a term offers a virtual table, if any.
std::optional<VirtualConstraint> virtual_constraint(const Placement& place, const TableInfo& table,
                                                    const BoundExpr& term) {
  // Tries three shapes in turn: a pattern on a column, a comparison of the rowid, and a comparison
  // of a column. The whole term is kept beside the column, operator and value taken from it.
  VirtualConstraint constraint;
  constraint.term = term;
  if (const auto* pattern = term.as<BoundExpr::Pattern>()) {
    const auto* column = column_of(*pattern->operand, place.id);
    // The operator and the single value have no room for a NOT or an ESCAPE, so such a pattern is
    // not offered.
    if (pattern->negated || pattern->escape || column == nullptr) return std::nullopt;
    constraint.op = pattern_op(pattern->op);
    constraint.value = *pattern->pattern;
    constraint.column = column->column;
  } else if (const auto found = rowid_term(place.id, term)) {
    const auto op = constraint_op(found->op);
    if (!op) return std::nullopt;
    constraint.op = *op;
    constraint.value = *found->value;
    // -1 stands for the rowid, here and in the order that virtual_scan offers.
    constraint.column = -1;
  } else if (const auto* compare = term.as<BoundExpr::Compare>()) {
    const auto op = constraint_op(compare->op);
    if (!op) return std::nullopt;
    const auto* left = column_of(*compare->left, place.id);
    const auto* right = column_of(*compare->right, place.id);
    const BoundExpr::Column* column = nullptr;
    bool on_right = false;
    // If both sides are columns of this source, the one declared first is taken as the constrained
    // column and the other becomes the value. If both sides name the same column, the left one is
    // taken.
    for (std::size_t c = 0; c < table.columns.size() && column == nullptr; ++c) {
      if (left != nullptr && left->column == c) {
        column = left;
      } else if (right != nullptr && right->column == c) {
        column = right;
        on_right = true;
      }
    }
    if (column == nullptr) return std::nullopt;
    // A hidden column skips the three refusals below: its value is a function argument, and the
    // module has to receive it even if it is NULL or a correlated subquery.
    const bool hidden = column->column < table.columns.size() && table.columns[column->column].hidden;
    if (!hidden && (is_null_literal(*compare->left) || is_null_literal(*compare->right))) return std::nullopt;
    // A module compares its values as they are: a comparison under another
    // collation (a NOCASE column against json_each's key) stays the engine's,
    // and so does one against a subquery that reads the row of a source
    // before the module (answered for each of that source's rows).
    if (!hidden && !(compare->collation == Collation::Binary)) return std::nullopt;
    if (!hidden && holds_correlated_subquery(on_right ? *compare->left : *compare->right)) return std::nullopt;
    // The module sees the column on the left, so 5 < c is offered as c > 5.
    constraint.op = on_right ? *constraint_op(mirror(compare->op)) : *op;
    constraint.value = on_right ? *compare->left : *compare->right;
    constraint.column = column->column;
  } else {
    return std::nullopt;
  }
  // Tells whether the value can be had at this source's place in the join order. virtual_scan
  // marks a term only if this holds.
  constraint.usable = place.equality_value_fits(constraint.value);
  return constraint;
}

// `c = v1 OR c = v2 OR ...` over one column of the source that an IN list
// could take (a hidden column, or one compared plainly), each value fixed
// before the scan: the column and the values, in the order written.
std::optional<std::pair<std::int32_t, BoundExprList>> or_of_equalities(const Placement& place, const TableInfo& table,
                                                                       const BoundExpr& term) {
  // Every leaf of the OR must qualify, and a single misfit refuses the whole term, because a list
  // with some values left out would lose rows.
  if (!term.as<BoundExpr::Or>()) return std::nullopt;
  std::vector<const BoundExpr*> pending{&term};
  std::optional<std::int32_t> column;
  BoundExprList values;
  while (!pending.empty()) {
    const BoundExpr* e = pending.back();
    pending.pop_back();
    if (const auto* either = e->as<BoundExpr::Or>()) {
      // The right side is pushed first so that the left is popped first. (c = 1 OR c = 2) OR c = 3
      // therefore gives the values 1, 2, 3.
      pending.push_back(either->right.get());
      pending.push_back(either->left.get());
      continue;
    }
    const auto* compare = e->as<BoundExpr::Compare>();
    // BLOB affinity changes no value.
    if (compare == nullptr || compare->op != BinaryOp::Equal ||
        (compare->affinity && *compare->affinity != Affinity::Blob) || !(compare->collation == Collation::Binary))
      return std::nullopt;
    const auto* left = column_of(*compare->left, place.id);
    const auto* right = column_of(*compare->right, place.id);
    // Exactly one side must be a column of this source; with two there is no fixed value, and with
    // none there is no column to constrain.
    if ((left == nullptr) == (right == nullptr)) return std::nullopt;
    const BoundExpr::Column* ref = left != nullptr ? left : right;
    const BoundExpr& value = left != nullptr ? *compare->right : *compare->left;
    if (ref->column >= table.columns.size() || !place.constant_value_fits(value)) return std::nullopt;
    const ColumnInfo& info = table.columns[ref->column];
    const bool plain = info.affinity == Affinity::Blob &&
                       (info.collation.empty() || equals_ignoring_case(info.collation, "binary"));
    if (!info.hidden && !plain) return std::nullopt;
    // c = 1 OR d = 2 ends here, since a list belongs to one column.
    if (column && *column != static_cast<std::int32_t>(ref->column)) return std::nullopt;
    column = static_cast<std::int32_t>(ref->column);
    values.push_back(value);
  }
  // `column` is set by now: an OR has at least two leaves, and each leaf that passes sets it.
  return std::pair{*column, std::move(values)};
}

bool select_aggregates(const BoundSelect& select) { return !select.aggregates.empty(); }

// Makes three passes over the terms: single constraints, IN lookups, then ORs of equalities. A
// term marked in one pass is skipped by the next, so no condition is offered twice.
AccessPath virtual_scan(const Placement& place, const BoundSource& source, const SelectScope& scope,
                        const BoundExprList& terms, Consumed& consumed) {
  const TableInfo& table = *source.table;
  AccessPath::VirtualScan scan;
  scan.module = *table.module;
  // `consumed` may be shorter than `terms`; a term beyond its end counts as open.
  auto unconsumed = [&](std::size_t i) { return i >= consumed.size() || consumed[i] == 0; };
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (!unconsumed(i)) continue;
    auto constraint = virtual_constraint(place, table, terms[i]);
    if (!constraint) continue;
    // A constraint that is not usable is still listed for the module, but its term stays unmarked
    // and the caller goes on treating it as an open condition.
    if (constraint->usable && i < consumed.size()) consumed[i] = 1;
    scan.constraints.push_back(std::move(*constraint));
  }
  std::vector<const BoundExpr*> conjuncts;
  std::vector<bool> used;
  // Taken after the first pass, so that in_lookup_terms sees what that pass has already marked.
  for (std::size_t i = 0; i < terms.size(); ++i) {
    conjuncts.push_back(&terms[i]);
    used.push_back(!unconsumed(i));
  }
  for (InLookupTerm& in : in_lookup_terms(conjuncts, used, place.id, table)) {
    // A value that needs another source's row cannot be taken before the scan.
    const bool fixed = std::all_of(in.values.begin(), in.values.end(), [&](const BoundExpr& value) {
      return in.conjunct->as<BoundExpr::Subquery>() != nullptr || place.constant_value_fits(value);
    });
    if (!fixed) continue;
    if (in.position < consumed.size()) consumed[in.position] = 1;
    if (in.values.empty()) continue;
    VirtualConstraint constraint;
    constraint.list = std::move(in.values);
    constraint.term = *in.conjunct;
    constraint.column = static_cast<std::int32_t>(in.target);
    constraint.op = vtab::ConstraintOp::Eq;
    constraint.usable = true;
    scan.constraints.push_back(std::move(constraint));
  }
  // An OR of equalities on one column is offered as the IN list it amounts to.
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (!unconsumed(i)) continue;
    auto found = or_of_equalities(place, table, terms[i]);
    if (!found) continue;
    if (i < consumed.size()) consumed[i] = 1;
    VirtualConstraint constraint;
    constraint.list = std::move(found->second);
    constraint.term = terms[i];
    constraint.column = found->first;
    constraint.op = vtab::ConstraintOp::Eq;
    constraint.usable = true;
    scan.constraints.push_back(std::move(constraint));
  }
  const BoundSelect& select = scope.select;
  // An order is offered only for the outermost source, whose rows set the order of the whole
  // result, and not when aggregates without GROUP BY fold the rows into one.
  if (place.outermost() && (!select_aggregates(select) || !select.group_by.empty())) {
    for (const BoundOrderTerm& term : select.order_by) {
      std::int32_t column = 0;
      if (const auto* rowid = term.expr.as<BoundExpr::Rowid>(); rowid != nullptr && rowid->source == place.id) {
        column = -1;
      } else if (const auto* ref = column_of(term.expr, place.id)) {
        column = ref->column;
      } else {
        // The order is offered whole or not at all. ORDER BY a DESC, rowid gives the column of a
        // descending and then -1 ascending; ORDER BY a, b + 1 gives an empty list, as a alone
        // would not be the order asked for.
        scan.order.clear();
        break;
      }
      scan.order.push_back({column, term.order == SortOrder::Descending});
    }
  }
  return scan;
}

// Whether a sort an ORDER BY would need after a path is priced into the
// path's cost: for the lone source, whose order the ORDER BY may take.
bool sort_weighs(const Placement& place, const SelectScope& scope, Levers levers) {
  // A lever that is set turns its feature off: with kOrderedWalk no sort is priced.
  // kStreamingGroup matters only with GROUP BY or DISTINCT, where an ordered path helps the ORDER
  // BY only if the rows are also grouped as a stream.
  const BoundSelect& select = scope.select;
  if (!place.outermost() || levers.has(Levers::kOrderedWalk)) return false;
  if (select.sources.size() != 1 || !select.windows.empty() || scope.compound || select.order_by.empty()) return false;
  const bool streaming = !levers.has(Levers::kStreamingGroup);
  return !select.group_by.empty() ? streaming && !select.distinct
                                  : select.aggregates.empty() && (!select.distinct || streaming);
}

// Whether the GROUP BY is the lone source's to answer, so that a path
// delivering its groups one after another spares the hashing of its rows.
bool grouping_weighs(const Placement& place, const SelectScope& scope, Levers levers) {
  // With a second source, windows or compound arms, the groups do not depend on this path alone,
  // so no path gets credit for delivering them.
  const BoundSelect& select = scope.select;
  if (!place.outermost() || levers.has(Levers::kStreamingGroup) || select.group_by.empty()) return false;
  return select.sources.size() == 1 && select.windows.empty() && !scope.compound;
}

// The sort (or the hashing, priced as one) of the rows a path gives.
double sort_of(double rows) {
  // The floor of two rows keeps the logarithm at 1 or more, so even an estimate of 0 rows costs 6.
  // For 8 rows the price is 3 * 8 * 3 = 72.
  const double r = std::max(rows, 2.0);
  return 3 * r * std::log2(r);
}

// Whether rows read through `path` come group by group for the GROUP BY.
bool delivers_groups(const BoundSelect& select, SourceId source, const TableInfo& table, const AccessPath& path) {
  // False as well if the GROUP BY terms cannot be turned into keys of this table or the path has
  // no known order; the path is then charged for hashing.
  std::vector<const BoundExpr*> terms;
  for (const BoundExpr& term : select.group_by) terms.push_back(&term);
  const auto keys = required_keys(terms, source, table);
  if (!keys) return false;
  const auto order = path_order(table, path);
  return order && keys_follow_order(*order, *keys);
}

// A path with its price and the marks that go with it. The marks reach the caller only if the path
// wins.
struct SourceCandidate {
  AccessPath path;
  double cost = 0;
  Consumed consumed;
};

AccessPath table_path(const Placement& place, const BoundSource& source, const SelectScope& scope,
                      const BoundExprList& terms, Consumed& consumed, Levers levers) {
  const TableInfo& table = *source.table;
  // What the statement reads of the source matters only to an index path
  // (whether it covers); a table without indexes never walks the select for it.
  ColumnUse computed;
  const ColumnUse& use = table.indexes.empty() ? computed
                         : scope.uses != nullptr ? scope.uses->of(scope.select, place.id)
                                                 : (computed = scope.select.columns_read(place.id));
  // Under this hint nothing is priced: choose_access_path alone decides and marks the caller's
  // terms directly, and if it finds no path the table is scanned.
  if (std::holds_alternative<BoundSource::IndexHint::Only>(source.index_hint.value)) {
    if (auto path = choose_access_path(place, source, terms, consumed, use, levers)) return std::move(*path);
    return AccessPath::FullScan{table.root};
  }
  // This hint rules out the index seek and the OR over several indexes; the rowid path and the
  // full scan are still compared.
  const bool not_indexed = std::holds_alternative<BoundSource::IndexHint::NotIndexed>(source.index_hint.value);
  const bool sorting = sort_weighs(place, scope, levers);
  const bool grouping = grouping_weighs(place, scope, levers);
  std::optional<SourceCandidate> best;
  // The marks are copied only into the candidate that wins so far.
  auto offer = [&](AccessPath path, auto&& marks) {
    const Estimate estimate = path_cost(table, path);
    double cost = estimate.cost;
    if (sorting && order_by_walk(scope.select.order_by, place.id, table, path) == Walk::Sort) cost += sort_of(estimate.rows);
    if (grouping && !delivers_groups(scope.select, place.id, table, path)) cost += sort_of(estimate.rows);
    if (!best || cost < best->cost - cost::kTolerance)
      best = SourceCandidate{std::move(path), cost, std::forward<decltype(marks)>(marks)};
  };
  {
    // Each attempt starts from a copy of the caller's marks, so a path that loses leaves no term
    // marked that nobody answers.
    Consumed marks = consumed;
    if (auto path = path_from_terms(place, table, terms, marks)) offer(std::move(*path), std::move(marks));
  }
  if (!not_indexed) {
    Consumed marks = consumed;
    // An OR of equalities the index path seeks as a list is not offered again
    // arm by arm: multi_index_or sees those marked as the seek marked them.
    Consumed seek_marks;
    const Consumed* or_marks = &consumed;
    if (auto path = choose_access_path(place, source, terms, marks, use, levers)) {
      const auto* seeks = path->as<AccessPath::SeekUnion>();
      if (seeks != nullptr && seeks->from_in_list) {
        seek_marks = consumed;
        for (std::size_t i = 0; i < terms.size() && i < marks.size(); ++i)
          if (terms[i].as<BoundExpr::Or>() != nullptr) seek_marks[i] = marks[i];
        or_marks = &seek_marks;
      }
      offer(std::move(*path), std::move(marks));
    }
    if (auto path = multi_index_or(place, source, terms, *or_marks, levers)) offer(std::move(*path), consumed);
  }
  // This offer is made unconditionally, which guarantees that `best` holds a path when it is read
  // below.
  offer(AccessPath::FullScan{table.root}, consumed);
  consumed = std::move(best->consumed);
  return std::move(best->path);
}

}  // namespace

// The cache is keyed by the source id alone, and a hit ignores `select`, so one ColumnUses must
// serve a single select; plan_level makes its own at each level. The values sit behind shared
// pointers, so a returned reference stays valid when later sources are added.
const ColumnUse& ColumnUses::of(const BoundSelect& select, SourceId source) {
  for (const auto& [id, use] : uses_) {
    if (id == source) return *use;
  }
  uses_.emplace_back(source, std::make_shared<const ColumnUse>(select.columns_read(source)));
  return *uses_.back().second;
}

// Null if nothing asked for this source through of(). The caller shares ownership, so the plan can
// keep the result after plan_level's local ColumnUses is gone.
std::shared_ptr<const ColumnUse> ColumnUses::held(SourceId source) const {
  for (const auto& [id, use] : uses_) {
    if (id == source) return use;
  }
  return nullptr;
}

// The kinds of source are tested in a fixed sequence: subquery and recursive sources return before
// source.table is read, so from there on the table must be set. Those early returns leave
// `consumed` untouched.
AccessPath plan_source(std::size_t position, const std::vector<SourceId>& order, const BoundSource& source,
                       const SelectScope& scope, const BoundExprList& terms, Consumed& consumed, Levers levers) {
  // Past the end of `order` the position itself serves as the id. The placement keeps a pointer to
  // `order` and not a copy.
  const Placement place{position < order.size() ? order[position] : static_cast<SourceId>(position), position,
                        &order};
  if (const auto* sub = std::get_if<BoundSource::Subquery>(&source.rows)) {
    return subquery_path(*sub->select, levers);
  }
  if (const auto* recursive = std::get_if<BoundSource::Recursive>(&source.rows)) {
    return recursive_path(*recursive->body, levers);
  }
  if (const auto* self = std::get_if<BoundSource::RecursiveSelf>(&source.rows)) {
    return AccessPath::RecursiveSelf{self->cte};
  }
  const TableInfo& table = *source.table;
  // A vector search is taken ahead of the module and of the priced paths, without comparing costs.
  if (auto vector = vector_search_path(place.id, position, table, scope.select)) {
    const auto* only = std::get_if<BoundSource::IndexHint::Only>(&source.index_hint.value);
    if (only == nullptr) return std::move(*vector);
    const std::string& name = vector->as<AccessPath::VectorIndex>()->index;
    // The path carries the index's name and the hint its folded form, so the two are matched
    // through the table's own index entry. If the hint names another index, the vector path is
    // dropped and planning goes on below.
    const bool hinted = std::any_of(table.indexes.begin(), table.indexes.end(), [&](const IndexInfo& index) {
      return index.name == name && index.folded == only->index;
    });
    if (hinted) return std::move(*vector);
  }
  if (table.module) return virtual_scan(place, source, scope, terms, consumed);
  return table_path(place, source, scope, terms, consumed, levers);
}

}  // namespace qv::sql::plan
