#include "exec/plan/run.h"

#include <algorithm>
#include <span>

#include "exec/plan/build_source.h"
#include "exec/plan/constant_folding.h"
#include "exec/plan/materialise.h"
#include "exec/plan/pipeline.h"
#include "exec/plan/vector_search.h"
#include "exec/constant.h"
#include "exec/errors.h"
#include "exec/expr/nodes.h"
#include "exec/plan/join_steps.h"
#include "exec/plan/values.h"
#include "exec/sort/order.h"
#include "exec/sort/row.h"
#include "exec/scan/point_probe.h"
#include "exec/scan/span_scan.h"
#include "exec/plan/row_cap.h"
#include "exec/scan/entry_rowids.h"
#include "exec/scan/key_sets.h"
#include "exec/scan/rowid_span.h"
#include "exec/scan/scan.h"
#include "exec/scan/skip_scan.h"
#include "exec/scan/span_union.h"
#include "exec/expr/lower.h"
#include "exec/plan/select_rows.h"
#include "exec/plan/tree_columns.h"
#include "exec/plan/windowpass.h"
#include "exec/expr/subquery_fold.h"
#include "sql/bound/bound_walk.h"
#include "sql/bound/column_use.h"
#include "sql/plan/flatten.h"
#include "sql/plan/pushdown.h"
#include "value/affinity.h"

namespace qv::exec::physical::run {
namespace {

using expr::tree::EvalPtr;
using expr::tree::ExprTree;
using ops::collect::SinkPtr;

thread_local RowSet partial_rows;

// LIMIT and OFFSET: integers after integer affinity; a negative LIMIT is none, a negative OFFSET 0.
Result<std::optional<std::uint64_t>> count_of(const sql::OptionalExpr& expr, LowerContext& context, bool is_limit) {
  if (!expr) return std::optional<std::uint64_t>();
  // A parameter inside a larger expression is folded into the chain (a plain one counts as it is read).
  if (!expr->as<sql::BoundExpr::Parameter>() && exec::chain::contains_parameter(*expr)) context.params->count_folded_read();
  QV_TRY(Value converted, constant::evaluate(*expr, context.catalog, *context.params, Affinity::Integer));
  if (converted.storage_class() != StorageClass::Integer) return fail(DbError::primary(PrimaryCode::Mismatch));
  const std::int64_t n = converted.as_integer();
  if (n < 0) return is_limit ? std::optional<std::uint64_t>() : std::optional<std::uint64_t>(0);
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
}

Result<EvalPtr> compiled(const sql::BoundExpr& expr, LowerContext& context, std::span<const std::uint8_t> kinds) {
  QV_TRY(ExprTree tree, lower_expr(expr, context));
  return expr::tree::compile(tree, kinds);
}

// Whether the source reads a WITHOUT ROWID table's own tree by its key: a
// full scan or a range of that key, not another tree in its place.
bool walks_its_own_key(const sql::PlannedSource& source, bool covered) {
  if (covered || !source.table->without_rowid) return false;
  if (source.access.as<sql::AccessPath::FullScan>()) return true;
  const auto* index = source.access.as<sql::AccessPath::Index>();
  return index && index->index_root == index->table_root;
}

// The plan counts only the row id as unique: an ORDER BY whose leading
// terms are a WITHOUT ROWID table's whole key, in the order and direction
// of the table's own walk (ascending with NULLs first, or all descending
// with NULLs last when walked backwards), is answered by that walk whatever
// terms follow it, no two rows sharing the key.
bool whole_key_leads(const sql::BoundSelect& select, const sql::PlannedSource& source, const TreeLayout& layout,
                     bool backwards) {
  const std::vector<std::uint64_t>& order = layout.plain_order;
  if (!source.table->without_rowid || order.empty() || select.order_by.size() <= order.size()) return false;
  const sql::SortOrder direction = backwards ? sql::SortOrder::Descending : sql::SortOrder::Ascending;
  const sql::NullsOrder nulls = backwards ? sql::NullsOrder::Last : sql::NullsOrder::First;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const sql::BoundOrderTerm& term = select.order_by[k];
    if (term.order != direction || term.nulls != nulls || term.collation != Collation::Binary) return false;
    const auto* column = term.expr.as<sql::BoundExpr::Column>();
    if (!column || column->source != source.id || column->column >= layout.column_map.size() ||
        layout.column_map[column->column] != order[k])
      return false;
  }
  return true;
}

// Whether the source reads its rows in the order of its access path, as the
// plan's order flags take it. A vector index hands its candidates to a
// search of their own; a full scan moved to a covering index walks that
// index's order; a secondary index of a WITHOUT ROWID table that does not
// cover the statement, or an index the catalog holds no tree for, is not
// walked: the table's own rows are read under the index's terms.
bool walks_its_path(const sql::PlannedSource& source, bool covered, TreeCatalog& catalog) {
  if (source.access.as<sql::AccessPath::VectorIndex>()) return false;
  if (source.access.as<sql::AccessPath::FullScan>()) return !covered;
  std::uint64_t index_root = 0, table_root = 0;
  if (const auto* index = source.access.as<sql::AccessPath::Index>()) {
    index_root = index->index_root;
    table_root = index->table_root;
  } else if (const auto* seeks = source.access.as<sql::AccessPath::SeekUnion>()) {
    index_root = seeks->index_root;
    table_root = seeks->table_root;
  } else {
    return true;
  }
  if (index_root == table_root || covered) return true;
  return !source.table->without_rowid && catalog.tree(index_root) && catalog.layout(index_root);
}

// Compounds, windows, grouping and DISTINCT have their own operators, and
// the join steps take several sources: several sources the steps do not take
// are what is left to refuse.
Result<void> refuse_unless_single_table(const sql::PhysicalPlan& plan, bool joined) {
  if (plan.sources.size() > 1 && !joined) return fail(errors::unhandled("a join"));
  return {};
}

// Whether an expression of the select holds a subquery that reads its rows:
// the join steps answer those, for each row they place.
bool has_correlated_subquery(const sql::BoundSelect& select) {
  bool found = false;
  sql::for_each_own_expression(select, [&](const sql::BoundExpr& e) {
    if (!found) found = sql::plan::holds_correlated_subquery(e);
  });
  return found;
}

}  // namespace

// The chain of the plan around `sink`, from the output end, and the reader
// of its first stage.
Result<exec::chain::Pipeline> build_pipeline(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                       const stages::Prepared& prepared, params::Params& params, SinkPtr sink,
                                       bool described) {
  // A skip scan yields each distinct key prefix once, in order: the DISTINCT and the ORDER BY are done.
  std::optional<stages::Stage> skipping;
  if (!prepared.stages.empty() && prepared.stages[0].kind == stages::StageKind::SkipScan) skipping = prepared.stages[0];
  // A lone source of rows held in memory (a subquery, a virtual table): its own layout, no tree.
  std::optional<stages::Stage> held;
  if (plan.sources.size() == 1 && !prepared.stages.empty() &&
      prepared.stages[0].kind == stages::StageKind::ScanSubquery && !has_correlated_subquery(plan.select))
    held = prepared.stages[0];
  // Several sources, a FROM subquery among them, or correlated subqueries: the join steps place them.
  const bool joined = !held && join::steps::wanted(plan);
  // The first stage read from its highest key down.
  const bool backwards = !held && !joined && !prepared.stages.empty() &&
                         prepared.stages[0].kind == stages::StageKind::RangeReverse;
  QV_TRY_VOID(refuse_unless_single_table(plan, joined));
  std::optional<std::vector<std::string>> lines;
  if (described) lines.emplace();
  auto line = [&](std::string text) {
    if (lines) lines->push_back(std::move(text));
  };
  const sql::BoundSelect& select = plan.select;
  LowerContext context;
  context.params = &params;
  context.catalog = &catalog;

  tree::PagedTree* tree = nullptr;
  pool::Pool* pool = nullptr;
  std::shared_ptr<const TreeLayout> layout;
  bool covered = false;  // the first stage scans an index in its table's place
  const sql::PlannedSource* source = plan.sources.empty() ? nullptr : &plan.sources[0];
  std::shared_ptr<join::steps::JoinSteps> steps;
  if (joined) {
    QV_TRY(std::unique_ptr<join::steps::JoinSteps> made,
           join::steps::JoinSteps::prepare(plan, params, catalog, context, prepared.correlations.get()));
    steps = std::move(made);
  }
  if (held) {
    layout = held->layout;
    context.sources[source->id] = SourceColumns{layout, 0, !layout || !layout->rowid};  // a virtual table may give its rowid
  } else if (source && !(steps && steps->reads_first())) {
    if (!source->table || source->table->kind != sql::TableKind::Table)
      return fail(errors::unhandled("a source other than a stored table"));
    // A lone scan may read, in the table's place, an index whose entries carry all it needs.
    const stages::StageKind first_kind = prepared.stages.empty() ? stages::StageKind::Scan : prepared.stages[0].kind;
    covered = !joined && prepared.stages.size() == 1 &&
              (first_kind == stages::StageKind::Scan || first_kind == stages::StageKind::Range ||
               first_kind == stages::StageKind::RangeReverse) &&
              prepared.stages[0].tree != source->table->root && exec::chain::reads_only_the_index(source->access) &&
              catalog.tree(prepared.stages[0].tree);
    const std::uint64_t root = covered ? prepared.stages[0].tree : source->table->root;
    tree = catalog.tree(root);
    pool = catalog.pool_for(root);
    layout = catalog.layout(root);
    if (!tree || !pool || !layout) return fail(errors::unhandled("a table the catalog has no tree for"));
    context.sources[source->id] = SourceColumns{layout, 0, source->table->without_rowid};
  }
  std::vector<std::uint8_t> kinds = steps ? steps->kinds() : layout ? layout->classes : std::vector<std::uint8_t>{};

  // ---- the chain, from the output end
  SinkPtr chain = std::move(sink);
  QV_TRY(std::optional<std::uint64_t> limit, count_of(select.limit, context, true));
  QV_TRY(std::optional<std::uint64_t> offset, count_of(select.offset, context, false));
  if (limit || (offset && *offset > 0)) {
    line("LIMIT " + std::to_string(limit.value_or(ops::row::Limit::kNone)) + " OFFSET " +
         std::to_string(offset.value_or(0)));
    chain = std::make_unique<ops::row::Limit>(std::move(chain), limit.value_or(ops::row::Limit::kNone), offset.value_or(0));
  }

  std::optional<std::uint64_t> row_cap;  // the rows after which the first stage may stop
  // The rows reach the chain as the first source's access path gives them (a
  // lone stored table read by its own walk), so the plan's order flags say
  // what their order already answers.
  const bool path_order = !held && !steps && source && layout && walks_its_path(*source, covered, catalog);
  // Grouping, aggregates and DISTINCT: the row operators build this part of the chain.
  if (!skipping && rowop::uses_row_operators(plan)) {
    QV_TRY(chain, rowop::build_core(plan, context, kinds, catalog, limit, offset.value_or(0), std::move(chain), path_order));
  } else {
  const std::size_t width = select.columns.size();
  std::vector<EvalPtr> results;
  results.reserve(width);
  for (const sql::BoundResultColumn& column : select.columns) {
    QV_TRY(EvalPtr e, skipping ? EvalPtr(expr::nodes::column(results.size())) : compiled(column.expr, context, kinds));
    results.push_back(std::move(e));
  }
  // A virtual table whose module said it gives its rows in the ORDER BY's order.
  const auto* module_scan = held && source ? source->access.as<sql::AccessPath::VirtualScan>() : nullptr;
  const bool module_ordered =
      module_scan && module_scan->answer && module_scan->answer->order_by_consumed && !plan.sorts_for_order_by;
  const bool delivered =
      skipping.has_value() || module_ordered ||
      (path_order && (!plan.sorts_for_order_by ||
                      (walks_its_own_key(*source, covered) && whole_key_leads(select, *source, *layout, backwards))));
  const bool sorted_already = delivered;
  row_cap = exec::chain::row_cap_allowed(plan, prepared.stages, limit, offset.value_or(0), sorted_already);
  if (!select.order_by.empty() && !sorted_already) {
    // Sort rows of (result columns, ORDER BY values), then keep the result
    // columns. A term that repeats a result column sorts by that column.
    std::vector<SortKey> keys;
    for (std::size_t k = 0; k < select.order_by.size(); ++k) {
      const sql::BoundOrderTerm& term = select.order_by[k];
      const auto same = std::ranges::find_if(select.columns,
                                             [&](const sql::BoundResultColumn& c) { return c.expr == term.expr; });
      std::size_t column = static_cast<std::size_t>(same - select.columns.begin());
      if (same == select.columns.end() || sql::plan::pushdown::calls_a_volatile_function(term.expr)) {
        QV_TRY(EvalPtr e, compiled(term.expr, context, kinds));
        column = results.size();
        results.push_back(std::move(e));
      }
      keys.push_back(SortKey{term.collation, column, term.order == sql::SortOrder::Descending,
                             term.nulls == sql::NullsOrder::First});
    }
    const bool top = !prepared.force.sort && limit && *limit <= 60000 && *limit <= UINT64_MAX - offset.value_or(0);
    // The top-N keeps whole rows, trimmed after it; the sort passes on only the leading columns itself.
    line("TRIM");
    if (top) {
      std::vector<EvalPtr> trim;
      for (std::size_t i = 0; i < width; ++i) trim.push_back(expr::nodes::column(i));
      chain = std::make_unique<ops::row::Project>(std::move(trim), std::move(chain));
    }
    line(top ? "TOP " + std::to_string(*limit + offset.value_or(0)) : std::string("SORT"));
    if (top) {
      chain = std::make_unique<ops::order::TopN>(std::move(keys), *limit + offset.value_or(0), std::move(chain));
    } else {
      auto sort = std::make_unique<ops::order::Sort>(std::move(keys), std::move(chain), catalog.spill());
      sort->keep_leading(width);
      chain = std::move(sort);
    }
  }
  line("PROJECT");
  chain = std::make_unique<ops::row::Project>(std::move(results), std::move(chain));
  }  // the row operators' part
  const bool whole_where = source && exec::chain::seeks_an_expression_key(source->access);
  const sql::OptionalExpr* source_filter =
      whole_where ? &select.filter : plan.source_filters.empty() ? nullptr : &plan.source_filters[0];
  if (steps) {
    QV_TRY(chain, steps->wrap(std::move(chain), context));
  } else if (source && source_filter && *source_filter) {
    QV_TRY(EvalPtr predicate, compiled(**source_filter, context, kinds));
    line("FILTER RESIDUAL");
    chain = std::make_unique<ops::row::Filter>(std::move(predicate), std::move(chain));
  }
  if (plan.constant_filter) {
    QV_TRY(EvalPtr predicate, compiled(*plan.constant_filter, context, kinds));
    line("FILTER CONSTANT");
    chain = ops::row::Filter::constant(std::move(predicate), std::move(chain));
  }

  // ---- the source, built with the values of each run and read into the chain
  exec::chain::SourceInputs inputs;
  inputs.plan = &plan;
  inputs.catalog = &catalog;
  if (!prepared.stages.empty()) inputs.stages.push_back(prepared.stages.front());
  inputs.context = std::move(context);  // the chain is built: the source's reader takes them
  inputs.kinds = std::move(kinds);
  inputs.limit = limit;
  inputs.row_cap = row_cap;
  inputs.covered = covered;
  inputs.whole_where = whole_where;
  // What the statement reads of the source, as preparing learnt it, spares the walk of the select.
  if (source && !held && layout)
    inputs.mask = prepared.first_reads ? tree_columns_mask(*prepared.first_reads, *layout)
                                       : exec::chain::source_column_mask(select, source->id, *layout);
  auto run = [inputs = std::move(inputs), steps, pool](params::Params& run_params,
                                                       ops::collect::Sink& head) -> Result<void> {
    if (inputs.limit == std::optional<std::uint64_t>(0)) return head.finish();  // LIMIT 0 reads nothing
    if (steps && steps->reads_first()) return steps->run_first(head);
    QV_TRY(stages::Source source, exec::chain::build_source(inputs, run_params));
    return source.run(pool, head);
  };
  exec::chain::Pipeline out;
  out.source = std::move(run);
  // Join steps that read a later source whole while building cannot run again.
  out.reusable = !steps || steps->reusable();
  out.head = std::move(chain);
  out.pool = pool;
  out.names.reserve(select.columns.size());
  for (const sql::BoundResultColumn& column : select.columns) out.names.push_back(column.name);
  if (lines) {
    const std::vector<std::string> stage_lines = prepared.describe();
    lines->push_back(stage_lines.empty() ? std::string("SCAN CONSTANT ROW") : stage_lines.front());
    std::ranges::reverse(*lines);
    out.description = std::move(lines);
  }
  return out;
}


void keep_partial_rows(RowSet rows) { partial_rows = std::move(rows); }
RowSet take_partial_rows() { return std::exchange(partial_rows, {}); }
void clear_partial_rows() { partial_rows.clear(); }

Result<stages::Prepared> prepare_any(const sql::PhysicalPlan& plan, TreeCatalog& catalog) {
  if (!plan.compounds.empty() || !plan.select.windows.empty()) return stages::Prepared{};
  return stages::prepare(plan, catalog);
}

Result<RunOutput> run_prepared_limited(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                       const stages::Prepared& prepared, params::Params& params,
                                       std::optional<std::uint64_t> limit) {
  auto collected = std::make_shared<RowSet>();
  QV_TRY(exec::chain::Pipeline pipeline,
         exec::chain::build_prepared(plan, catalog, prepared, params,
                               std::make_unique<ops::collect::CollectInto>(limit, collected)));
  const Result<void> ran = pipeline.run(params);
  if (!ran) {
    keep_partial_rows(std::move(*collected));
    return fail(ran.error());
  }
  RunOutput out;
  out.rows = std::move(*collected);
  out.names = std::move(pipeline.names);
  return out;
}

Result<RunOutput> run_prepared(const sql::PhysicalPlan& plan, TreeCatalog& catalog, const stages::Prepared& prepared,
                               params::Params& params) {
  return run_prepared_limited(plan, catalog, prepared, params, std::nullopt);
}

// Compounds and windowed selects run through their own passes, which build
// their arms' and inner selects' chains themselves.
Result<RunOutput> run_any_prepared(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                   const stages::Prepared& prepared, params::Params& params) {
  // Subqueries that read no outer row run once, first; the run (a window
  // pass's too) sees their values.
  QV_TRY(std::optional<params::Params> folded, subquery::fold(plan, catalog, params));
  if (folded) return run_any_prepared(plan, catalog, prepared, *folded);
  if (!plan.compounds.empty()) return rowop::run_compound(plan, params, catalog);
  if (!plan.select.windows.empty()) return windowpass::run_windowed(plan, catalog, params);
  if (!plan.select.values.empty()) return join::store::run_values(plan, params, catalog);
  return run_prepared_limited(plan, catalog, prepared, params, std::nullopt);
}

Result<std::vector<std::string>> run_any_packed(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                                const stages::Prepared& prepared, params::Params& params,
                                                PackedRows& out) {
  if (!plan.compounds.empty() || !plan.select.windows.empty() || !plan.select.values.empty()) {
    Result<RunOutput> whole = run_any_prepared(plan, catalog, prepared, params);
    if (!whole) {
      out.append_all(take_partial_rows());
      return fail(std::move(whole.error()));
    }
    out.append_all(whole->rows);
    return std::move(whole->names);
  }
  QV_TRY(std::optional<params::Params> folded, subquery::fold(plan, catalog, params));
  if (folded) return run_any_packed(plan, catalog, prepared, *folded, out);
  auto target = std::make_shared<ops::collect::RowTarget>();
  target->packed = &out;
  QV_TRY(exec::chain::Pipeline pipeline,
         exec::chain::build_prepared(plan, catalog, prepared, params,
                                     std::make_unique<ops::collect::CollectTarget>(std::nullopt, target)));
  QV_TRY_VOID(pipeline.run(params));
  return std::move(pipeline.names);
}

namespace {

// Hands the run's rows on and keeps the finish for the caller, who may push more.
class Unfinished final : public ops::collect::Sink {
 public:
  explicit Unfinished(ops::collect::Sink& sink) : sink_(sink) {}
  Result<bool> push(const Batch& batch) override { return sink_.push(batch); }
  Result<void> finish() override { return {}; }
  Result<void> reset() override { return {}; }

 private:
  ops::collect::Sink& sink_;
};

}  // namespace

Result<void> run_any_into(const sql::PhysicalPlan& plan, TreeCatalog& catalog, const stages::Prepared& prepared,
                          params::Params& params, ops::collect::Sink& sink) {
  if (!plan.compounds.empty() || !plan.select.windows.empty() || !plan.select.values.empty()) {
    QV_TRY(RunOutput whole, run_any_prepared(plan, catalog, prepared, params));
    QV_TRY(bool stopped, ops::collect::emit_rows(whole.rows, sink));
    (void)stopped;
    return {};
  }
  QV_TRY(std::optional<params::Params> folded, subquery::fold(plan, catalog, params));
  if (folded) return run_any_into(plan, catalog, prepared, *folded, sink);
  QV_TRY(exec::chain::Pipeline pipeline,
         exec::chain::build_prepared(plan, catalog, prepared, params, std::make_unique<Unfinished>(sink)));
  return pipeline.run(params);
}

Result<RunOutput> run(const sql::PhysicalPlan& plan, TreeCatalog& catalog, params::Params& params) {
  QV_TRY(stages::Prepared prepared, prepare_any(plan, catalog));
  return run_any_prepared(plan, catalog, prepared, params);
}

Result<RunOutput> run_select(const sql::PhysicalPlan& plan, params::Params& params, TreeCatalog& catalog) {
  return run(plan, catalog, params);
}

std::optional<Value> rowid_seek_key(const sql::PhysicalPlan& plan, params::Params& params) {
  if (plan.sources.size() != 1 || plan.constant_filter || plan.select.limit || plan.select.offset ||
      !plan.compounds.empty())
    return std::nullopt;
  if (!plan.source_filters.empty() && plan.source_filters[0]) return std::nullopt;
  const auto* eq = plan.sources[0].access.as<sql::AccessPath::RowidEq>();
  if (!eq) return std::nullopt;
  Result<Value> key = constant::evaluate(eq->value, nullptr, params, std::nullopt);
  if (!key) return std::nullopt;
  return std::optional<Value>(std::move(*key));
}

}  // namespace qv::exec::physical::run

namespace qv::exec::chain {

Result<Pipeline> build_prepared(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                const physical::stages::Prepared& prepared, physical::params::Params& params,
                                ops::collect::SinkPtr sink) {
  return physical::run::build_pipeline(plan, catalog, prepared, params, std::move(sink), false);
}

Result<Pipeline> build_prepared_described(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                          const physical::stages::Prepared& prepared,
                                          physical::params::Params& params, ops::collect::SinkPtr sink) {
  return physical::run::build_pipeline(plan, catalog, prepared, params, std::move(sink), true);
}

Result<Pipeline> build(const sql::PhysicalPlan& plan, TreeCatalog& catalog, physical::params::Params& params,
                       ops::collect::SinkPtr sink) {
  QV_TRY(physical::stages::Prepared prepared, physical::stages::prepare(plan, catalog));
  return build_prepared(plan, catalog, prepared, params, std::move(sink));
}

}  // namespace qv::exec::chain
