/*
 * Merges derived subqueries in FROM into the select that reads them. flatten_subqueries tests each
 * source with qualifies, and merge then puts the subquery's sources in its place, replaces
 * references to its result columns with their expressions and combines the filters. Correlation
 * lists name sources by id, so they must be updated in the same step, which replace_correlation
 * does. Two separate passes treat subquery sources left in place: prune_subquery_columns turns
 * unread result columns into NULL, and keep_useful_shared_marks clears marks that no equality key
 * supports. The passes edit the bound select in place.
 */
#include "sql/plan/flatten.h"

#include <algorithm>
#include <utility>

#include "sql/bound/bound_walk.h"
#include "sql/plan/conjunction.h"
#include "sql/plan/terms.h"
#include "sql/rewrite/rewrite.h"

namespace qv::sql::plan {
namespace {

bool is_right_or_full(JoinKind join) { return join == JoinKind::Right || join == JoinKind::Full; }

// GROUP BY without an aggregate function counts too, since it also folds rows.
bool aggregates(const BoundSelect& select) { return !select.aggregates.empty() || !select.group_by.empty(); }

// A derived select whose rows are computed once for the whole statement.
bool shared_by_statement(const BoundSelect& select) { return select.shared && *select.shared < kSharedSelectBase; }

// Also true for a select with no aggregates at all, as all_of holds on an empty list. can_flatten
// and merge use this result for plain selects as well.
bool only_count_min_max(const BoundSelect& select) {
  return std::all_of(select.aggregates.begin(), select.aggregates.end(), [](const BoundAggregate& aggregate) {
    return aggregate.func == AggregateFunction::Count || aggregate.func == AggregateFunction::Min ||
           aggregate.func == AggregateFunction::Max;
  });
}

bool lists(const std::vector<SourceId>& ids, SourceId id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

bool holds_outer_join(const BoundSelect& select) {
  return std::any_of(select.sources.begin(), select.sources.end(),
                     [](const BoundSource& source) { return is_right_or_full(source.join); });
}

// Decides whether source m may be merged. merge relies on a true result: it takes the subquery out
// of the source without testing again.
bool qualifies(const BoundSelect& select, std::size_t m, bool in_compound) {
  const BoundSource& source = select.sources[m];
  const auto* sub = std::get_if<BoundSource::Subquery>(&source.rows);
  if (sub == nullptr || !sub->select) return false;
  if (source.derived.materialized == true || source.derived.pinned) return false;
  const BoundSelect& inner = *sub->select;
  // A volatile common table expression named twice shares one set of rows.
  if (shared_by_statement(inner)) return false;
  // Just a plain join of sources can be spliced into another FROM. Grouping, DISTINCT, windows,
  // VALUES or compound arms need a step of their own over the subquery's rows.
  if (aggregates(inner) || inner.having || !inner.windows.empty() || inner.distinct || inner.sources.empty() ||
      !inner.values.empty() || !inner.compounds.empty() || !inner.correlations.empty()) {
    return false;
  }
  if (!select.windows.empty() || holds_outer_join(select)) return false;
  // Merged after other sources, the subquery's RIGHT or FULL join would take
  // them into its left side: its unmatched right rows would come once, not
  // once per row of the sources before it.
  if (m != 0 && holds_outer_join(inner)) return false;
  if (!can_flatten(select, inner, m, in_compound, aggregates(select))) return false;
  // For a row without a match, a LEFT JOIN makes the subquery's columns NULL. A column reference
  // still gives NULL after the merge, but a constant such as 1 would stay 1, so the columns must
  // be plain ones of a single source.
  if (source.join == JoinKind::Left && !single_plain_source(select.distinct, inner)) return false;
  for (const BoundSource& from : inner.sources) {
    const auto kind = from.rows_kind();
    if (kind == BoundSource::RowsKind::Recursive || kind == BoundSource::RowsKind::RecursiveSelf) return false;
  }
  // The subquery's rowid has no counterpart among the sources that would replace it.
  if (reads_rowid_of(select, source.id)) return false;
  // Merging copies a result column's expression to each place that reads it, and one with a
  // correlated subquery inside is not copied.
  return std::none_of(inner.columns.begin(), inner.columns.end(),
                      [](const BoundResultColumn& column) { return holds_correlated_subquery(column.expr); });
}

// The subquery's ORDER BY as terms of the outer select: a term that names a
// result column by position takes that column's expression.
std::vector<BoundOrderTerm> order_over_sources(const BoundSelect& inner) {
  std::vector<BoundOrderTerm> terms = inner.order_by;
  for (BoundOrderTerm& term : terms) {
    if (const auto* sorter = term.expr.as<BoundExpr::SorterColumn>()) {
      if (sorter->column < inner.columns.size()) term.expr = inner.columns[sorter->column].expr;
    }
  }
  return terms;
}

void merge(BoundSelect& select, std::size_t m, bool in_compound) {
  // These three facts are taken before the source list and ORDER BY change, because the decision
  // at the end must see the select as can_flatten saw it.
  const bool had_order_by = !select.order_by.empty();
  const bool had_many_sources = select.sources.size() > 1;
  const bool counts_only = only_count_min_max(select);

  // The source is taken out before the rewrite, so the rewrite of the select does not reach its
  // join constraint, which is rewritten separately below.
  BoundSource removed = std::move(select.sources[m]);
  select.sources.erase(select.sources.begin() + static_cast<std::ptrdiff_t>(m));
  BoundSelect inner = std::move(*std::get<BoundSource::Subquery>(removed.rows).select);

  const SourceId id = removed.id;
  // Replaces a reference by source id and column position with a copy of the subquery's
  // expression. For SELECT s.x FROM (SELECT a+1 AS x FROM t) s, the outer s.x becomes a+1.
  const auto replace = [&](BoundExpr& expr) {
    const auto* column = expr.as<BoundExpr::Column>();
    if (column != nullptr && column->source == id && column->column < inner.columns.size()) {
      expr = BoundExpr(inner.columns[column->column].expr);
    }
  };
  rewrite::rewrite_select(select, replace);
  if (removed.constraint) rewrite::rewrite_expr(*removed.constraint, replace);

  std::vector<SourceId> replacements;
  for (const BoundSource& from : inner.sources) replacements.push_back(from.id);
  replace_correlation(select, id, replacements);

  // Just the sources are moved out here. The columns of inner must stay whole, as
  // order_over_sources looks them up later.
  std::vector<BoundSource> inserted = std::move(inner.sources);
  // The first inserted source takes over the join that tied the subquery to the sources before it,
  // while the others keep their own joins.
  inserted.front().join = removed.join;
  if (removed.join == JoinKind::Left) {
    // Under a LEFT JOIN the subquery's filter must go into the ON condition. In WHERE it would
    // discard the outer rows that found no match.
    OptionalExpr on = and_of(std::move(removed.constraint), std::move(inner.filter));
    inserted.front().constraint = and_of(std::move(on), std::move(inserted.front().constraint));
  } else {
    // For the other joins that qualify, the join condition and the subquery's filter can both go
    // into WHERE.
    OptionalExpr where = and_of(std::move(select.filter), std::move(removed.constraint));
    select.filter = and_of(std::move(where), std::move(inner.filter));
  }
  select.sources.insert(select.sources.begin() + static_cast<std::ptrdiff_t>(m),
                        std::make_move_iterator(inserted.begin()), std::make_move_iterator(inserted.end()));

  // Inside a compound there is nothing to carry over, as can_flatten has refused a subquery with
  // ORDER BY, LIMIT or OFFSET there.
  if (!in_compound) {
    // Mirrors the case in can_flatten where the subquery's order has no effect on the result. An
    // outer ORDER BY also wins over the inner one.
    const bool drop = !inner.limit && counts_only && (had_order_by || had_many_sources);
    if (!drop && !had_order_by && !inner.order_by.empty()) select.order_by = order_over_sources(inner);
    // can_flatten lets an inner LIMIT through just when the outer select has none, so no outer
    // limit is overwritten.
    if (inner.limit) select.limit = std::move(inner.limit);
  }
}

// A list without the id stays as it is, and no duplicate is added: replacing 3 by 7 and 9 in {3,
// 7} gives {7, 9}.
void replace_in_list(std::vector<SourceId>& ids, SourceId source, const std::vector<SourceId>& replacements) {
  if (!lists(ids, source)) return;
  std::erase(ids, source);
  for (SourceId id : replacements) {
    if (!lists(ids, id)) ids.push_back(id);
  }
}

// Covers derived sources, the arms of recursive sources and compound arms at any depth. Subqueries
// inside expressions are handled by replace_correlation.
void replace_in_select(BoundSelect& select, SourceId source, const std::vector<SourceId>& replacements) {
  replace_in_list(select.correlations, source, replacements);
  for (BoundSource& from : select.sources) {
    if (auto* sub = std::get_if<BoundSource::Subquery>(&from.rows)) {
      if (sub->select) replace_in_select(*sub->select, source, replacements);
    } else if (auto* recursive = std::get_if<BoundSource::Recursive>(&from.rows)) {
      if (!recursive->body) continue;
      for (CompoundArm& arm : recursive->body->seeds) replace_in_select(arm.select, source, replacements);
      for (CompoundArm& arm : recursive->body->steps) replace_in_select(arm.select, source, replacements);
    }
  }
  for (CompoundArm& arm : select.compounds) replace_in_select(arm.select, source, replacements);
}

// Whether the expression tree reads the source's whole row rather than its columns.
bool reads_whole_row(const BoundExpr& expr, SourceId source) {
  if (const auto* rowid = expr.as<BoundExpr::Rowid>()) return rowid->source == source;
  if (const auto* module = expr.as<BoundExpr::VirtualFunction>()) {
    if (module->source == source) return true;
  }
  if (const auto* subquery = expr.as<BoundExpr::Subquery>()) {
    // A subquery correlated to the source counts as a read of the whole row, because the columns
    // it uses are not traced here.
    if (subquery->block && lists(subquery->block->correlations, source)) return true;
  }
  for (const BoundExpr* child : expr.children()) {
    if (reads_whole_row(*child, source)) return true;
  }
  return false;
}

void mark_columns(const BoundExpr& expr, SourceId source, std::vector<bool>& read) {
  if (const auto* column = expr.as<BoundExpr::Column>()) {
    if (column->source == source && column->column < read.size()) read[column->column] = true;
  }
  for (const BoundExpr* child : expr.children()) mark_columns(*child, source, read);
}

// Marks what the select and its compound arms read of `source`; false when
// they read its whole row.
bool mark_select(const BoundSelect& select, SourceId source, std::vector<bool>& read) {
  bool whole = false;
  // When the result is false, `read` may be partly marked and must not be used.
  for_each_own_expression(select, [&](const BoundExpr& expr) {
    if (reads_whole_row(expr, source)) whole = true;
    mark_columns(expr, source, read);
  });
  if (whole) return false;
  return std::all_of(select.compounds.begin(), select.compounds.end(),
                     [&](const CompoundArm& arm) { return mark_select(arm.select, source, read); });
}

// Selects in which blanking a result column cannot change the number of rows. With DISTINCT, the
// rows (1, 2) and (1, 3) would become one if the second column were NULL.
bool plain_rows(const BoundSelect& select) {
  return !select.distinct && !aggregates(select) && !select.having && select.windows.empty() &&
         select.values.empty();
}

// Looks for sibling sources whose subquery reads this one. Identity is tested by address, so
// source must be an element of select.sources and not a copy.
bool correlated_elsewhere(const BoundSelect& select, const BoundSource& source) {
  for (const BoundSource& other : select.sources) {
    if (&other == &source) continue;
    if (const auto* sub = std::get_if<BoundSource::Subquery>(&other.rows)) {
      if (sub->select && lists(sub->select->correlations, source.id)) return true;
    } else if (const auto* recursive = std::get_if<BoundSource::Recursive>(&other.rows)) {
      if (!recursive->body) continue;
      for (const auto* arms : {&recursive->body->seeds, &recursive->body->steps}) {
        for (const CompoundArm& arm : *arms) {
          if (lists(arm.select.correlations, source.id)) return true;
        }
      }
    }
  }
  return false;
}

void prune_source(const BoundSelect& select, BoundSource& source) {
  auto* sub = std::get_if<BoundSource::Subquery>(&source.rows);
  if (sub == nullptr || !sub->select) return;
  BoundSelect& inner = *sub->select;
  // Rows shared by the whole statement may have another reader that needs the columns this select
  // ignores.
  if (inner.shared && *inner.shared < kSharedSelectBase) return;
  if (!plain_rows(inner)) return;
  for (const CompoundArm& arm : inner.compounds) {
    // UNION, INTERSECT and EXCEPT compare whole rows, so a blanked column would change which rows
    // they return.
    if (arm.op != CompoundOp::UnionAll || !plain_rows(arm.select)) return;
  }
  std::vector<bool> read(inner.columns.size(), false);
  if (!mark_select(select, source.id, read)) return;
  if (correlated_elsewhere(select, source)) return;
  // The subquery's own ORDER BY may name result columns by position.
  for (const BoundOrderTerm& term : inner.order_by) {
    if (const auto* sorter = term.expr.as<BoundExpr::SorterColumn>()) {
      if (sorter->column < read.size()) read[sorter->column] = true;
    }
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i]) continue;
    // The column becomes NULL but keeps its slot, so references by position to later columns stay
    // right. The arms are blanked at the same position to match.
    inner.columns[i].expr = BoundExpr::Null{};
    for (CompoundArm& arm : inner.compounds) {
      if (i < arm.select.columns.size()) arm.select.columns[i].expr = BoundExpr::Null{};
    }
  }
}

bool is_plain_table(const BoundSource& source) {
  return source.rows_kind() == BoundSource::RowsKind::Table && source.table && source.table->kind == TableKind::Table &&
         !source.table->module;
}

}  // namespace

bool flatten_subqueries(BoundSelect& select, bool in_compound) {
  std::size_t merges = 0;
  std::size_t m = 0;
  while (m < select.sources.size() && merges < kMaxMerges) {
    if (qualifies(select, m, in_compound)) {
      merge(select, m, in_compound);
      ++merges;
      // The search restarts at the front because the inserted sources may be subqueries
      // themselves, and a merge can change the answer for earlier ones. kMaxMerges bounds the
      // work.
      m = 0;
    } else {
      ++m;
    }
  }
  return merges > 0;
}

// Checks how LIMIT, OFFSET and ORDER BY of the two selects combine. The subquery's own shape is
// tested in qualifies.
bool can_flatten(const BoundSelect& select, const BoundSelect& subquery, std::size_t position, bool in_compound,
                 bool select_aggregates) {
  if (in_compound) {
    // An arm's rows come out in its subquery's order, which the compound's
    // LIMIT and OFFSET count in: merged, the arm would lose that order.
    if (subquery.limit || subquery.offset || !subquery.order_by.empty()) return false;
  } else {
    if (subquery.offset) return false;
    // An inner LIMIT must take effect before anything the outer select does. In SELECT * FROM
    // (SELECT a FROM t LIMIT 5) WHERE a > 2, a merge would filter first and then count to five.
    if (subquery.limit &&
        (select.limit || select_aggregates || select.sources.size() > 1 || select.filter || select.distinct)) {
      return false;
    }
  }
  if (subquery.order_by.empty()) return true;
  const bool c = !select.order_by.empty() && !in_compound;
  // Here x marks the case in which merge drops the subquery's ORDER BY: no inner LIMIT, no
  // aggregates beyond count, min and max, and an outer ORDER BY or several sources.
  const bool x = !subquery.limit && only_count_min_max(select) && (c || select.sources.size() >= 2);
  // sum(a) over an ordered subquery stops here, since sum makes x false.
  if ((select_aggregates || c) && !x) return false;
  if (x || position != 0) return true;
  if (select.sources.size() >= 2 && select.sources[1].join != JoinKind::Cross &&
      select.sources[1].join != JoinKind::Left) {
    return true;
  }
  return std::all_of(select.columns.begin(), select.columns.end(), [](const BoundResultColumn& column) {
    return column.expr.as<BoundExpr::Column>() != nullptr;
  });
}

bool single_plain_source(bool select_distinct, const BoundSelect& subquery) {
  if (select_distinct || subquery.sources.size() != 1) return false;
  const SourceId only = subquery.sources.front().id;
  return std::all_of(subquery.columns.begin(), subquery.columns.end(), [&](const BoundResultColumn& column) {
    // The reference must be to the subquery's own source; a column of any other source fails the
    // test.
    const auto* ref = column.expr.as<BoundExpr::Column>();
    return ref != nullptr && ref->source == only;
  });
}

bool reads_rowid_of(const BoundSelect& select, SourceId source) {
  // Works on a copy because rewrite_select needs a select it may change. The copy makes this one
  // of the dearer tests, and qualifies runs it late.
  BoundSelect copy = select;
  bool found = false;
  rewrite::rewrite_select(copy, [&](BoundExpr& expr) {
    const auto* rowid = expr.as<BoundExpr::Rowid>();
    if (rowid != nullptr && rowid->source == source) found = true;
  });
  return found;
}

bool holds_correlated_subquery(const BoundExpr& expr) {
  if (const auto* subquery = expr.as<BoundExpr::Subquery>()) {
    if (subquery->block && !subquery->block->correlations.empty()) return true;
  }
  for (const BoundExpr* child : expr.children()) {
    if (holds_correlated_subquery(*child)) return true;
  }
  return false;
}

// Two steps are needed: the first updates the lists of selects in FROM and compound arms, the
// second those of subquery blocks met in expressions.
void replace_correlation(BoundSelect& select, SourceId source, const std::vector<SourceId>& replacements) {
  replace_in_select(select, source, replacements);
  rewrite::rewrite_select(select, [&](BoundExpr& expr) {
    if (auto* subquery = expr.as<BoundExpr::Subquery>()) {
      if (subquery->block) replace_in_list(subquery->block->correlations, source, replacements);
    }
  });
}

void keep_useful_shared_marks(BoundSelect& select) {
  for (std::size_t i = 0; i < select.sources.size(); ++i) {
    BoundSource& source = select.sources[i];
    auto* sub = std::get_if<BoundSource::Subquery>(&source.rows);
    // Marks below kSharedSelectBase stand for rows shared by the whole statement and are left
    // alone.
    if (sub == nullptr || !sub->select || !sub->select->shared || *sub->select->shared < kSharedSelectBase) continue;
    const DerivedNote& derived = source.derived;
    // A CTE that will be materialized keeps its mark, by the same rule that EXPLAIN uses to choose
    // MATERIALIZE.
    if (derived.cte && (derived.materialized == true || (!derived.materialized && derived.uses > 1))) continue;
    if (i > 0) {
      // After the first position, the mark is reconsidered just when the joins up to the source
      // are comma or inner and the sources before it are plain tables. Otherwise it stays.
      bool skip = false;
      for (std::size_t j = 1; j <= i; ++j) {
        if (select.sources[j].join != JoinKind::Comma && select.sources[j].join != JoinKind::Inner) skip = true;
      }
      for (std::size_t j = 0; j < i; ++j) {
        if (!is_plain_table(select.sources[j])) skip = true;
      }
      if (skip) continue;
    }
    std::vector<const BoundExpr*> conjuncts = split_conjunction(select.filter.get());
    for (const BoundExpr* term : split_conjunction(source.constraint.get())) conjuncts.push_back(term);
    const bool keyed = std::any_of(conjuncts.begin(), conjuncts.end(), [&](const BoundExpr* term) {
      const auto* compare = term->as<BoundExpr::Compare>();
      if (compare == nullptr || compare->op != BinaryOp::Equal) return false;
      // The source is keyed when one of its columns equals something that does not read the source
      // itself. s.x = t.a and s.x = 5 count, while s.x = s.y and s.x > t.a do not.
      auto keyed_by = [&](const BoundExpr& column_side, const BoundExpr& other) {
        const auto* column = column_side.as<BoundExpr::Column>();
        if (column == nullptr || column->source != source.id) return false;
        return !lists(sources_read(other), source.id);
      };
      return keyed_by(*compare->left, *compare->right) || keyed_by(*compare->right, *compare->left);
    });
    if (!keyed) sub->select->shared.reset();
  }
}

void prune_subquery_columns(BoundSelect& select) {
  // The source is passed by reference out of select.sources, which the address test in
  // correlated_elsewhere depends on.
  for (BoundSource& source : select.sources) prune_source(select, source);
}

}  // namespace qv::sql::plan
