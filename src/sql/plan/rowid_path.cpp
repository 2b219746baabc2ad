/*
 * Plans reads that find rows by rowid, either directly or by uniting the results of several index
 * seeks. path_from_terms tries one value, then an IN list, then a range, and flags the terms its
 * path answers in the caller's Consumed list. multi_index_or splits an OR into arms and has
 * plan_or_arm plan each one, first by rowid and then through choose_access_path. It takes the
 * flags as const, so the OR itself is not reported as consumed.
 */
#include "sql/plan/rowid_path.h"

#include <algorithm>

#include "sql/bound/column_use.h"
#include "sql/plan/conjunction.h"
#include "sql/plan/index_path.h"

namespace qv::sql::plan {
namespace {

constexpr std::size_t kMaxInValues = 100000;
constexpr std::size_t kDedupedInValues = 512;
constexpr std::size_t kMaxOrArms = 64;

// A term beyond the end of the flags counts as unconsumed, and mark ignores it, so a short list is
// never read or written out of range.
bool unconsumed(const Consumed& consumed, std::size_t term) { return term >= consumed.size() || consumed[term] == 0; }

void mark(Consumed& consumed, std::size_t term) {
  if (term < consumed.size()) consumed[term] = 1;
}

bool is_rowid_of(const BoundExpr& expr, SourceId source) {
  const auto* rowid = expr.as<BoundExpr::Rowid>();
  return rowid != nullptr && rowid->source == source;
}

// The values of a rowid IN list as kept: repeats dropped from a list of at most 512.
BoundExprList kept_values(const BoundExprList& list) {
  // Each value is searched for among those already kept, which is quadratic work, so longer lists
  // are returned with their repeats. The first occurrence keeps its place: 3, 1, 3 becomes 3, 1.
  if (list.size() > kDedupedInValues) return list;
  BoundExprList kept;
  for (const BoundExpr& value : list) {
    if (std::find(kept.begin(), kept.end(), value) == kept.end()) kept.push_back(value);
  }
  return kept;
}

}  // namespace

std::optional<AccessPath> path_from_terms(const Placement& place, const TableInfo& table,
                                          const BoundExprList& terms, Consumed& consumed) {
  if (table.kind == TableKind::View || table.kind == TableKind::Subquery || table.without_rowid || terms.empty()) {
    return std::nullopt;
  }
  // Equality is looked for across all terms before anything else, as it yields at most one row.
  // For rowid > 5 AND rowid = 7 the path is the seek of 7, and the first term stays unconsumed.
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (!unconsumed(consumed, i)) continue;
    const auto found = rowid_term(place.id, terms[i]);
    if (found && found->op == BinaryOp::Equal && place.equality_value_fits(*found->value)) {
      mark(consumed, i);
      return AccessPath(AccessPath::RowidEq{*found->value, table.root});
    }
  }
  // Past this point the values must be constant and the source outermost; an inner source gets a
  // rowid path here only by equality.
  if (!place.outermost()) return std::nullopt;

  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (!unconsumed(consumed, i)) continue;
    const auto* in = terms[i].as<BoundExpr::InList>();
    if (in == nullptr || in->negated || !is_rowid_of(*in->operand, place.id)) continue;
    // An empty or oversized list is passed over without being marked, so its term stays a
    // condition to be tested.
    if (in->list.empty() || in->list.size() > kMaxInValues) continue;
    if (!std::all_of(in->list.begin(), in->list.end(),
                     [&](const BoundExpr& value) { return place.constant_value_fits(value); })) {
      continue;
    }
    mark(consumed, i);
    return AccessPath(AccessPath::RowidIn{kept_values(in->list), table.root});
  }

  AccessPath::RowidRange range;
  range.root = table.root;
  std::vector<std::size_t> used;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (!unconsumed(consumed, i)) continue;
    const auto found = rowid_term(place.id, terms[i]);
    if (!found || found->op == BinaryOp::Equal || found->op == BinaryOp::NotEqual) continue;
    if (!place.constant_value_fits(*found->value)) continue;
    const RangeSlot slot_of = range_slot(found->op, false);
    std::optional<SeekBound>& slot = slot_of.upper ? range.upper : range.lower;
    // The first bound on each side wins, even if a later one is tighter. For rowid > 3 AND rowid >
    // 8 AND rowid < 20 the range runs from above 3 to below 20, and rowid > 8 stays unconsumed.
    if (slot) continue;
    slot = SeekBound{*found->value, false, slot_of.kind};
    used.push_back(i);
  }
  if (used.empty()) return std::nullopt;
  for (std::size_t i : used) mark(consumed, i);
  return AccessPath(std::move(range));
}

std::optional<AccessPath> plan_or_arm(const Placement& place, const BoundSource& source, const BoundExpr& arm,
                                      Levers levers) {
  const BoundExprList conjuncts = conjunction(arm);
  // The arm has flags of its own, separate from those of the enclosing WHERE, because a conjunct
  // used here holds for this arm only.
  Consumed consumed(conjuncts.size(), 0);
  if (auto path = path_from_terms(place, *source.table, conjuncts, consumed)) {
    // A rowid range found for the arm ends the attempt: no index is tried after it, and the whole
    // OR goes without this path.
    if (path->kind() == AccessPath::Kind::RowidEq || path->kind() == AccessPath::Kind::RowidIn) return path;
    return std::nullopt;
  }
  auto path = choose_access_path(place, source, conjuncts, consumed, ColumnUse{}, levers);
  if (!path || source.table->without_rowid) return std::nullopt;
  if (const auto* index = path->as<AccessPath::Index>()) {
    // An index path that does not seek would walk the entire index for a single arm, so it is
    // refused.
    if (index->seeks()) return path;
  } else if (const auto* seeks = path->as<AccessPath::SeekUnion>()) {
    const bool bounded = std::any_of(seeks->seeks.begin(), seeks->seeks.end(),
                                     [](const IndexSeek& seek) { return seek.lower || seek.upper; });
    if (!bounded) return path;
  }
  return std::nullopt;
}

std::optional<AccessPath> multi_index_or(const Placement& place, const BoundSource& source,
                                         const BoundExprList& terms, const Consumed& consumed, Levers levers) {
  if (!place.outermost() || !source.table) return std::nullopt;
  const TableInfo& table = *source.table;
  if (table.kind != TableKind::Table || table.module || table.without_rowid) return std::nullopt;
  // Only a source whose hint leaves the choice of index open qualifies, since the arms may each
  // use a different index.
  if (!std::holds_alternative<BoundSource::IndexHint::Any>(source.index_hint.value)) return std::nullopt;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (!unconsumed(consumed, i) || terms[i].as<BoundExpr::Or>() == nullptr) continue;
    const BoundExprList arms = or_arms(terms[i]);
    if (arms.size() < 2 || arms.size() > kMaxOrArms) continue;
    AccessPath::MultiIndexOr paths;
    paths.root = table.root;
    for (const BoundExpr& arm : arms) {
      auto path = plan_or_arm(place, source, arm, levers);
      // Every arm must have a path: a row that satisfies only an unplanned arm would be lost.
      // Stopping early leaves fewer paths than arms, so if the second of three fails, 1 is
      // compared with 3 below and the search moves on to the next OR term.
      if (!path) break;
      paths.arms.push_back(std::move(*path));
    }
    if (paths.arms.size() == arms.size()) return AccessPath(std::move(paths));
  }
  return std::nullopt;
}

}  // namespace qv::sql::plan
