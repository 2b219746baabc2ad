/*
 * Turns the access path planned for each source into the ordered stages a pipeline is built from,
 * and works out the joined row those stages make. prepare sends the sources in join order through
 * a Builder, which appends their stages and keeps the running column offset they share. It then
 * hands the list to the covering-index step, and only after that picks a skip scan and sets column
 * masks, since both depend on the tree a stage ends up reading. row_layout takes the finished
 * stages and joins their column layouts in the same order.
 */
#include "exec/plan/stages.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "exec/errors.h"
#include "exec/plan/covering.h"
#include "exec/plan/virtual_columns.h"
#include "sql/bound/column_use.h"

namespace qv::exec::physical::stages {
namespace {

// Stops at UINT64_MAX instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX. A wrapped sum
// would give a later stage a small offset that earlier columns already hold.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

struct Builder {
  const sql::PhysicalPlan& plan;
  TreeCatalog& catalog;
  std::vector<Stage> stages;
  std::uint64_t offset = 0;

  // Each stage starts where the widths before it end: trees of 3 and then 2 columns get offsets 0
  // and 3 and leave the running offset at 5. A tree without a layout is refused before the offset
  // or the list changes.
  Result<void> add(std::uint64_t tree, const sql::PlannedSource& source, std::uint64_t position, StageKind kind,
                   bool lookup = false) {
    const std::shared_ptr<const TreeLayout> layout = catalog.layout(tree);
    if (!layout) return fail(refusal("no layout imported for root page " + std::to_string(tree)));
    Stage stage;
    stage.source_id = source.id;
    stage.source_position = position;
    stage.offset = offset;
    stage.width = layout->width;
    stage.tree = tree;
    stage.table_lookup = lookup;
    stage.kind = kind;
    offset = saturating_add(offset, layout->width);
    stages.push_back(std::move(stage));
    return {};
  }

  // The index's own stage, then the table's when the entry does not carry the row.
  Result<void> index_then_table(std::uint64_t index_root, std::uint64_t table_root, bool covering,
                                const sql::PlannedSource& source, std::uint64_t position, StageKind kind) {
    // The index stage has to come first, because the table stage after it finds its row by what
    // the index entry yields. Both carry the same source id and position, so they later share one
    // record of the columns read.
    QV_TRY_VOID(add(index_root, source, position, kind));
    // Equal roots mean the index is the table's own tree, whose entry is already the row, so a
    // second lookup would gain nothing.
    if (index_root != table_root && !covering)
      QV_TRY_VOID(add(table_root, source, position, StageKind::IndexNestedLoop, true));
    return {};
  }

  // Position 0 is the outermost term and anything later is an inner one, reached once per row
  // before it. Paths that have no inner form are refused rather than built as something else, and
  // so is a path that matches no test here.
  Result<void> source(const sql::PlannedSource& source, std::uint64_t position) {
    const bool inner = position > 0;
    const bool reverse = plan.walks_backwards;
    const sql::AccessPath& access = source.access;
    using P = sql::AccessPath;
    // As an inner term even a full scan gets the nested loop kind, so the walking direction counts
    // only for the outermost source.
    if (const auto* scan = access.as<P::FullScan>()) {
      const std::uint64_t root = source.table ? source.table->root : scan->root;
      return add(root, source, position, inner ? StageKind::IndexNestedLoop : reverse ? StageKind::RangeReverse
                                                                                      : StageKind::Scan);
    }
    if (const auto* eq = access.as<P::RowidEq>())
      return add(eq->root, source, position, inner ? StageKind::IndexNestedLoop : StageKind::PointProbe);
    if (const auto* range = access.as<P::RowidRange>()) {
      if (inner) return fail(errors::unhandled("a rowid range as an inner join term"));
      return add(range->root, source, position, reverse ? StageKind::RangeReverse : StageKind::Range);
    }
    if (const auto* in = access.as<P::RowidIn>()) {
      if (inner) return fail(errors::unhandled("a seek union as an inner join term"));
      // Walked back for the ORDER BY: the listed row ids probed from the highest down.
      return add(in->root, source, position, reverse ? StageKind::RangeReverse : StageKind::SeekUnion);
    }
    if (const auto* arms = access.as<P::MultiIndexOr>()) {
      if (inner) return fail(errors::unhandled("a seek union as an inner join term"));
      return add(arms->root, source, position, StageKind::SeekUnion);
    }
    if (const auto* vector = access.as<P::VectorIndex>()) return add(vector->root, source, position, StageKind::VectorSearch);
    if (const auto* seeks = access.as<P::SeekUnion>()) {
      if (inner) return fail(errors::unhandled("a seek union as an inner join term"));
      const std::shared_ptr<const TreeLayout> layout = catalog.layout(seeks->index_root);
      // The 0 for an absent layout never reaches a stage: index_then_table looks up the same root
      // first and refuses it.
      const std::size_t key = layout ? layout->key_columns : 0;
      // A seek is a point when equalities fix every key column and no bound is left. Over a key of
      // 3 columns, three equalities make a point and two leave a range; one such range turns the
      // whole union into a RangeUnion.
      const bool points = std::ranges::all_of(seeks->seeks, [&](const sql::IndexSeek& seek) {
        return !seek.lower && !seek.upper && seek.equal.size() == key;
      });
      return index_then_table(seeks->index_root, seeks->table_root, seeks->covering.has_value(), source, position,
                              points ? StageKind::SeekUnion : StageKind::RangeUnion);
    }
    if (const auto* index = access.as<P::Index>()) {
      // Being inner outranks the direction, and the direction outranks seeking: a backwards walk
      // is RangeReverse whether or not the index has terms to seek by.
      const StageKind kind = inner ? StageKind::IndexNestedLoop : reverse ? StageKind::RangeReverse
                             : index->seeks()                  ? StageKind::Range
                                                               : StageKind::Scan;
      return index_then_table(index->index_root, index->table_root, index->covering.has_value(), source, position,
                              kind);
    }
    if (const auto* sub = access.as<P::Subquery>()) {
      if (inner && sub->correlated) return fail(errors::unhandled("a correlated subquery as an inner join term"));
      if (sub->correlated) return fail(errors::unhandled("a correlated subquery as the outermost term"));
      subquery_stage(stages, position, source.id, sub->columns, offset);
      return {};
    }
    if (const auto* recursive = access.as<P::Recursive>()) {
      subquery_stage(stages, position, source.id, recursive->columns, offset);
      return {};
    }
    if (access.as<P::RecursiveSelf>()) {
      subquery_stage(stages, position, source.id, source.table ? source.table->columns.size() : 0, offset);
      return {};
    }
    if (access.as<P::VirtualScan>()) {
      // One column per column the statement reads of the table, in column order.
      // The rowid and the module's functions follow them.
      auto layout = std::make_shared<TreeLayout>(layout::virtual_table(
          exec::chain::virtual_columns(plan, source), source.table ? source.table->columns.size() : 0));
      subquery_stage(stages, position, source.id, layout->width, offset);
      // Replaces the plain layout subquery_stage has just attached. Both have the same width, so
      // the offset already advanced stays right.
      stages.back().layout = std::move(layout);
      return {};
    }
    return fail(errors::unhandled("an access path the physical pass builds no stage for"));
  }
};

// The tree columns the statement reads of the stage's source, with its identity and key; none when that is all.
std::optional<std::uint64_t> mask_of(const sql::ColumnUse& use, const TreeLayout& layout) {
  // A mask has one bit per column and 64 bits in all, so a wider tree cannot be described by one.
  // Returning none is the careful answer throughout this function, as it means every column is
  // read.
  if (layout.width > 64) return std::nullopt;
  if (use.every_column) return std::nullopt;
  std::uint64_t mask = 0;
  for (std::uint64_t p : layout.identity) mask |= std::uint64_t{1} << p;
  for (std::uint64_t p = 0; p < layout.key_columns && p < 64; ++p) mask |= std::uint64_t{1} << p;
  for (const sql::ColumnNumber c : use.columns) {
    // A column with no place in the tree cannot be given a bit. Leaving it out would hide that the
    // statement reads it, so the whole mask is given up.
    if (c >= layout.column_map.size() || !layout.column_map[c]) return std::nullopt;
    mask |= std::uint64_t{1} << *layout.column_map[c];
  }
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. A width of 3 gives binary
  // 111, and a mask that has all three bits saves nothing and is dropped.
  const std::uint64_t all = layout.width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << layout.width) - 1;
  if ((mask & all) == all) return std::nullopt;
  return mask;
}

// SELECT DISTINCT of the leading key columns of the one tree it scans, in key
// order, with nothing else to do to its rows.
bool distinct_by_skip_scan(const sql::PhysicalPlan& plan, const Stage& stage, const TreeLayout& layout) {
  const sql::BoundSelect& s = plan.select;
  // A skip scan yields one row per distinct prefix. A filter could reject that row while another
  // row with the same prefix would pass, and grouping or aggregates need the rows that were
  // skipped, so any of these rules it out.
  if (!s.distinct || plan.grouping != sql::Grouping::None || !s.aggregates.empty() || s.filter ||
      plan.constant_filter || s.limit || plan.sources.size() != 1)
    return false;
  if (std::ranges::any_of(plan.source_filters, [](const sql::OptionalExpr& f) { return static_cast<bool>(f); })) return false;
  if (std::ranges::any_of(s.order_by, [](const sql::BoundOrderTerm& t) { return t.order == sql::SortOrder::Descending; }))
    return false;
  // The prefix's order must be the result's: plainly ordered keys, and ORDER
  // BY (if any) the leading result columns, ascending with NULLs first.
  if (s.columns.empty() || layout.key_columns < s.columns.size() || layout.plain_order.size() < s.columns.size())
    return false;
  if (s.order_by.size() > s.columns.size()) return false;
  for (std::size_t k = 0; k < s.order_by.size(); ++k) {
    const sql::BoundOrderTerm& term = s.order_by[k];
    if (term.nulls != sql::NullsOrder::First || term.collation != Collation::Binary ||
        !(term.expr == s.columns[k].expr))
      return false;
  }
  // Result column i must be tree column i. Over a key of (a, b, c), DISTINCT a, b qualifies, while
  // DISTINCT b, a does not, and neither does DISTINCT a, a, whose second column maps to 0 and not
  // 1.
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const auto* column = s.columns[i].expr.as<sql::BoundExpr::Column>();
    if (!column || column->source != stage.source_id || column->column >= layout.column_map.size() ||
        layout.column_map[column->column] != i)
      return false;
  }
  return true;
}

}  // namespace

std::string_view kind_name(StageKind kind) {
  // Indexed by the enum's value, so the names must stay in StageKind's order and a new kind needs
  // its name at the same place.
  static constexpr std::string_view names[] = {"SCAN",       "RANGE",       "RANGE REVERSE",     "SKIP SCAN",
                                               "POINT PROBE", "SEEK UNION", "RANGE UNION",       "INDEX NESTED LOOP",
                                               "VECTOR SEARCH", "SCAN SUBQUERY"};
  return names[static_cast<std::size_t>(kind)];
}

DbError refusal(std::string text) {
  DbError error = DbError::with_text(code::kMisuse, text);
  // The text is moved only here, after the message has been made from it.
  error.context_mut().detail = std::move(text);
  return error;
}

std::vector<std::string> Prepared::describe() const {
  std::vector<std::string> lines;
  for (const Stage& stage : stages)
    lines.push_back(std::string(kind_name(stage.kind)) + " tree " + std::to_string(stage.tree) +
                    (stage.table_lookup ? " (rowid lookup)" : ""));
  return lines;
}

void subquery_stage(std::vector<Stage>& stages, std::uint64_t source_position, sql::SourceId source,
                    std::uint64_t columns, std::uint64_t& offset) {
  // Such rows have no tree to ask the catalog about, so the stage carries its own layout, mapping
  // each column to itself. prepare passes over these stages and row_layout takes this layout
  // first.
  auto layout = std::make_shared<TreeLayout>();
  layout->column_map.resize(columns);
  for (std::uint64_t c = 0; c < columns; ++c) layout->column_map[c] = c;
  layout->classes.assign(columns, 3);
  layout->width = columns;
  Stage stage;
  stage.source_id = source;
  stage.source_position = source_position;
  stage.offset = offset;
  stage.width = columns;
  stage.layout = std::move(layout);
  stage.kind = StageKind::ScanSubquery;
  stages.push_back(std::move(stage));
  offset = saturating_add(offset, columns);
}

Result<Prepared> prepare(const sql::PhysicalPlan& plan, TreeCatalog& catalog, catalog::ForcePlan force) {
  if (!plan.select.windows.empty()) return fail(errors::unhandled("a window function reaching the pipeline builder"));
  if (!plan.compounds.empty()) return fail(errors::unhandled("a compound query"));
  Builder builder{plan, catalog, {}, 0};
  for (std::size_t i = 0; i < plan.sources.size(); ++i) QV_TRY_VOID(builder.source(plan.sources[i], i));
  Prepared out;
  out.stages = std::move(builder.stages);
  out.force = force;
  // What the statement reads of each source, learnt once for the covering
  // check and the masks of the stages that read it (the planner's, where
  // choosing a path learnt it).
  std::vector<std::shared_ptr<const sql::ColumnUse>> uses;
  uses.reserve(plan.sources.size());
  for (const sql::PlannedSource& source : plan.sources) uses.push_back(source.reads);
  // Runs before the loop below, so that masks are worked out for the stages as it leaves them. A
  // statement without sources has no column use to offer and passes null.
  QV_TRY(const bool covered, move_to_covering_index(plan, catalog, out, uses.empty() ? nullptr : &uses.front()));
  for (Stage& stage : out.stages) {
    if (stage.layout || stage.kind == StageKind::ScanSubquery) continue;
    const std::shared_ptr<const TreeLayout> layout = catalog.layout(stage.tree);
    if (!layout) continue;
    if (&stage == &out.stages.front() && stage.kind == StageKind::Scan && !force.noskip && !covered &&
        distinct_by_skip_scan(plan, stage, *layout))
      stage.kind = StageKind::SkipScan;
    // Leaves before the column use is looked up, which spares walking the select for a mask that
    // could not be kept.
    if (layout->width > 64) {
      stage.mask.reset();
      continue;
    }
    // Found by source position, not by stage number: an index stage and its table lookup share one
    // entry. The reference stores what is learnt back into the list for the next stage of that
    // source.
    std::shared_ptr<const sql::ColumnUse>& use = uses[stage.source_position];
    if (!use) use = std::make_shared<const sql::ColumnUse>(plan.select.columns_read(plan.sources[stage.source_position].id));
    stage.mask = mask_of(*use, *layout);
  }
  // Moved out only now, because the loop above may still read the first entry.
  if (!uses.empty()) out.first_reads = std::move(uses.front());
  return out;
}

Result<RowLayout> row_layout(const std::vector<Stage>& stages, TreeCatalog& catalog) {
  RowLayout out;
  for (const Stage& stage : stages) {
    // The stage's own layout wins, as its tree number means nothing when it has one. Appending the
    // classes in stage order keeps kinds in step with the stages' offsets.
    std::shared_ptr<const TreeLayout> layout = stage.layout ? stage.layout : catalog.layout(stage.tree);
    if (!layout) return fail(refusal("no layout imported for root page " + std::to_string(stage.tree)));
    out.kinds.insert(out.kinds.end(), layout->classes.begin(), layout->classes.end());
    out.layouts.push_back(std::move(layout));
  }
  // An empty list must not step past its end, hence the 0. A single stage has nothing after it and
  // so counts as lookups only.
  const bool lookups_only = std::all_of(stages.begin() + (stages.empty() ? 0 : 1), stages.end(),
                                        [](const Stage& s) { return s.table_lookup; });
  if (!stages.empty() && lookups_only && stages[0].kind != StageKind::RangeReverse)
    for (std::uint64_t p : out.layouts[0]->plain_order) out.delivered.push_back(stages[0].offset + p);
  return out;
}

}  // namespace qv::exec::physical::stages
