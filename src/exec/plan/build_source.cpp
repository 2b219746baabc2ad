#include "exec/plan/build_source.h"

#include <algorithm>

#include "exec/plan/materialise.h"
#include "exec/plan/tree_columns.h"
#include "exec/plan/vector_search.h"
#include "exec/constant.h"
#include "exec/errors.h"
#include "exec/rowid_key.h"
#include "exec/scan/key_sets.h"
#include "exec/scan/entry_rowids.h"
#include "sql/bound/bound_walk.h"
#include "sql/bound/column_use.h"
#include "sql/plan/pushdown.h"
#include "value/affinity.h"

namespace qv::exec::chain {
namespace {

using expr::tree::EvalPtr;
using expr::tree::ExprTree;
using physical::LowerContext;
using physical::stages::EntryWalk;
using physical::stages::Source;
using physical::stages::StageKind;

// One seek's terms and the key columns of the index it walks: the equality
// prefix, then a bound on the next key column.
struct SeekTerms {
  const sql::BoundExprList& equal;
  const std::vector<std::size_t>& raw;
  const std::vector<std::size_t>& nulls;  // equality positions sought as NULL
  const std::optional<sql::SeekBound>& lower;
  const std::optional<sql::SeekBound>& upper;
  const std::vector<Collation>& collations;
  const std::vector<bool>& descending;
  const std::vector<std::optional<sql::ColumnNumber>>& key_columns;
};

SeekTerms terms_of(const sql::IndexAccess& index) {
  return {index.equal,       index.raw_positions, index.null_positions, index.lower,
          index.upper,       index.collations,    index.descending,     index.key_columns};
}

SeekTerms terms_of(const sql::IndexSeek& seek, const sql::AccessPath::SeekUnion& seeks) {
  static const std::vector<std::size_t> none;
  return {seek.equal, seek.raw_positions, none, seek.lower, seek.upper, seeks.collations, seeks.descending,
          seeks.key_columns};
}

using CompareOp = expr::tree::CompareOp;

CompareOp op_of(sql::SeekBound::Kind kind) {
  using K = sql::SeekBound::Kind;
  return kind == K::AtLeast ? CompareOp::GreaterEqual : kind == K::Above ? CompareOp::Greater
         : kind == K::AtMost ? CompareOp::LessEqual : CompareOp::Less;
}

// The terms an index seek answers, as a filter over the table's rows: each
// equality and bound compares its key column under the key's collation and
// the column's affinity (none for a raw value); a position sought as NULL
// tests the column IS NULL. Expression keys are refused.
Result<std::optional<ExprTree>> seek_filter(const SeekTerms& seek, const sql::TableInfo& table, sql::SourceId source,
                                           LowerContext& context) {
  const auto& [equal, raw, nulls, lower, upper, collations, descending, key_columns] = seek;
  std::optional<ExprTree> out;
  auto add = [&](ExprTree t) { out = out ? ExprTree(ExprTree::And{std::move(*out), std::move(t)}) : std::move(t); };
  auto key_column = [&](std::size_t key) -> Result<ExprTree> {
    if (key >= key_columns.size() || !key_columns[key]) return fail(errors::unhandled("a seek on an expression key"));
    sql::BoundExpr::Column ref;
    ref.source = source;
    ref.column = *key_columns[key];
    return physical::lower_expr(sql::BoundExpr(ref), context);
  };
  auto term = [&](std::size_t key, const sql::BoundExpr& value, CompareOp op, bool is_raw) -> Result<void> {
    QV_TRY(ExprTree left, key_column(key));
    const sql::ColumnNumber column = *key_columns[key];
    QV_TRY(ExprTree right, physical::lower_expr(value, context));
    const std::optional<Affinity> affinity =
        is_raw || column >= table.columns.size() ? std::nullopt : std::optional(table.columns[column].affinity);
    const Collation collation = key < collations.size() ? collations[key] : Collation::Binary;
    add(ExprTree::AffinityCompare{collation, std::move(left), std::move(right), op, affinity});
    return {};
  };
  auto listed = [](const std::vector<std::size_t>& positions, std::size_t i) {
    return std::find(positions.begin(), positions.end(), i) != positions.end();
  };
  for (std::size_t i = 0; i < equal.size(); ++i) {
    if (listed(nulls, i)) {
      QV_TRY(ExprTree column, key_column(i));
      add(ExprTree::IsNull{expr::tree::Child(std::move(column))});
      continue;
    }
    QV_TRY_VOID(term(i, equal[i], CompareOp::Equal, listed(raw, i)));
  }
  for (const auto* b : {lower ? &*lower : nullptr, upper ? &*upper : nullptr}) {
    if (!b) continue;
    // Bounds are in the index's order: on a descending column a lower bound caps the values.
    const std::size_t key = equal.size();
    const bool desc = key < descending.size() && descending[key];
    CompareOp op = op_of(b->kind);
    if (desc)
      op = op == CompareOp::GreaterEqual ? CompareOp::LessEqual
           : op == CompareOp::Greater    ? CompareOp::Less
           : op == CompareOp::LessEqual  ? CompareOp::GreaterEqual
                                         : CompareOp::Greater;
    QV_TRY_VOID(term(key, b->value, op, b->raw));
  }
  return out;
}

Result<EvalPtr> compiled_terms(const std::optional<ExprTree>& terms, std::span<const std::uint8_t> kinds) {
  if (!terms) return EvalPtr();
  return expr::tree::compile(*terms, kinds);
}

// A rowid range: the span of row ids it reaches and the terms it leaves,
// each bound's value evaluated once. A bound that comes out an integer after
// the row id's affinity ends the span there, which the exact walk enforces;
// another leaves that end open for its term. A bound whose evaluation fails
// leaves its end open too, and its term reports the error.
struct RowidRangeParts {
  joins::KeyRange span;
  std::optional<ExprTree> terms;  // none: the span alone decides
};

// `values` evaluates the bounds; `lowering` gives the context a term is lowered in.
template <typename Lowering>
Result<RowidRangeParts> rowid_range(const sql::AccessPath::RowidRange& range, LowerContext& values, Lowering&& lowering) {
  RowidRangeParts out;
  std::optional<ExprTree> terms;
  for (const auto* bound : {range.lower ? &*range.lower : nullptr, range.upper ? &*range.upper : nullptr}) {
    if (!bound) continue;
    Result<Value> value = constant::evaluate(bound->value, values.catalog, *values.params, std::nullopt);
    std::optional<ExprTree> right;
    if (value) {
      right = ExprTree::literal(OwnedDatum::from(*value));
      Result<Value> key = bound->raw ? value : affinity::apply_affinity(*value, Affinity::Integer, TextEncoding::Utf8);
      if (key && key->storage_class() == StorageClass::Integer) {
        using K = sql::SeekBound::Kind;
        const bool at_least = bound->kind == K::AtLeast || bound->kind == K::Above;
        (at_least ? out.span.start : out.span.end) = OwnedRow{OwnedDatum::integer(key->as_integer())};
        (at_least ? out.span.start_inclusive : out.span.end_inclusive) = !bound->excludes_value();
        continue;
      }
    } else {
      QV_TRY(right, physical::lower_expr(bound->value, lowering()));
    }
    ExprTree term = ExprTree::AffinityCompare{Collation::Binary, ExprTree::column(0), std::move(*right),
                                              op_of(bound->kind), Affinity::Integer};
    terms = terms ? ExprTree(ExprTree::And{std::move(*terms), std::move(term)}) : std::move(term);
  }
  out.terms = std::move(terms);
  return out;
}

// The kinds of the table tree's columns the key columns are stored in (3 for an expression key).
std::vector<std::uint8_t> key_classes_of(const std::vector<std::optional<sql::ColumnNumber>>& key_columns,
                                         const TreeLayout& layout) {
  std::vector<std::uint8_t> out;
  for (const auto& key : key_columns) {
    const auto position = key && *key < layout.column_map.size() ? layout.column_map[*key] : std::nullopt;
    out.push_back(position ? layout.classes[*position] : 3);
  }
  return out;
}

// A range of a WITHOUT ROWID table's own key, which the tree stores
// ascending whatever the key declares: a descending range column swaps its ends.
void in_stored_order(joins::KeyRange& range, std::size_t at, const std::vector<bool>& descending) {
  if (at < descending.size() && descending[at]) range.swap_ends();
}

// The row ids of a rowid table's rows that an index seek on an expression
// key reaches, sorted and each once; none when the index has no tree here.
Result<std::optional<std::vector<OwnedRow>>> reached_rowids(const sql::AccessPath& access, const sql::TableInfo& table,
                                                            TreeCatalog& catalog, pool::Pool* pool,
                                                            LowerContext& context) {
  using Found = std::optional<std::vector<OwnedRow>>;
  const auto* index = access.as<sql::AccessPath::Index>();
  const auto* seeks = access.as<sql::AccessPath::SeekUnion>();
  const std::uint64_t root = index ? index->index_root : seeks ? seeks->index_root : 0;
  tree::PagedTree* index_tree = catalog.tree(root);
  const std::shared_ptr<const TreeLayout> layout = catalog.layout(root);
  if ((!index && !seeks) || table.without_rowid || root == table.root || !index_tree || !layout || !pool)
    return Found();
  std::vector<joins::KeyRange> ranges;
  if (index) {
    const joins::IndexKeys keys{index->key_columns, index->collations, index->descending, layout->classes};
    QV_TRY(joins::KeyRange range, joins::key_range(joins::seek_values(*index), keys, table, context));
    if (!range.empty) ranges.push_back(std::move(range));
  } else {
    const joins::IndexKeys keys{seeks->key_columns, seeks->collations, seeks->descending, layout->classes};
    QV_TRY(ranges, joins::seek_union_ranges(*seeks, keys, table, index_tree, layout->key_columns, context));
  }
  std::vector<std::int64_t> rowids;
  std::vector<Datum> low, high;
  for (const joins::KeyRange& range : ranges)
    QV_TRY_VOID(exec::source::entry_rowids(*index_tree, *pool, *layout, range.lower(low), range.upper(high), rowids));
  std::ranges::sort(rowids);
  rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
  std::vector<OwnedRow> keys;
  keys.reserve(rowids.size());
  for (std::int64_t rowid : rowids) keys.push_back(OwnedRow{OwnedDatum::integer(rowid)});
  return Found(std::move(keys));
}

Source rows(RowSet held = {}) { return Source{Source::Rows{std::move(held)}}; }

// The tree columns the walk of a lone source's key range carries once the
// range alone decides its seek's terms: those the select reads outside its
// WHERE clause and those the terms left to the filter read (a column only a
// consumed term reads is never decoded). None where the source is one of
// several, the WHERE is not split into seek and filter, or a subquery may
// read the row by ways the filter's expression does not show (answers kept
// per row).
std::optional<std::uint64_t> range_walk_mask(const SourceInputs& inputs, const TreeLayout& layout) {
  const sql::PhysicalPlan& plan = *inputs.plan;
  const sql::BoundSelect& select = plan.select;
  if (inputs.whole_where || plan.has_subquery || plan.sources.size() != 1 || select.sources.size() != 1 ||
      !plan.compounds.empty())
    return std::nullopt;
  const sql::SourceId source = plan.sources[0].id;
  sql::ColumnUse use;
  sql::for_each_own_expression(select, [&](const sql::BoundExpr& expr) {
    if (&expr != select.filter.get()) expr.columns_read(source, use);
  });
  if (!plan.source_filters.empty() && plan.source_filters[0]) plan.source_filters[0]->columns_read(source, use);
  if (plan.constant_filter) plan.constant_filter->columns_read(source, use);
  for (const sql::OptionalExpr* other : {&plan.sources[0].constraint, &plan.sources[0].pushed})
    if (*other) (*other)->columns_read(source, use);
  return tree_columns_mask(use, layout);
}

// A kept probe built again with this run's key.
Result<Source> probe_again(const SourceInputs& inputs, SourceInputs::KeptProbe& probe,
                           physical::params::Params& params) {
  if (probe.rowid) {
    // After the row id's integer affinity; a key that is no integer finds nothing.
    QV_TRY(Value key, constant::evaluate(probe.rowid->value, inputs.context.catalog, params, Affinity::Integer));
    const std::optional<std::int64_t> id = rowid_key(key);
    if (!id) return rows();
    return Source{Source::PointProbe{probe.tree, probe.options, *id}};
  }
  LowerContext values;
  values.params = &params;
  values.catalog = inputs.context.catalog;
  const sql::AccessPath::Index& index = *probe.index;
  const joins::IndexKeys keys{index.key_columns, index.collations, index.descending, probe.index_layout->classes};
  // The range the last run filled, unless a run still holds it.
  if (!probe.range || probe.range.use_count() != 1) probe.range = std::make_shared<physical::stages::KeptRange>();
  QV_TRY_VOID(
      joins::fill_key_range(joins::seek_values(index), keys, *inputs.plan->sources[0].table, values, probe.range->range));
  if (probe.range->range.empty) return rows();
  Source::SpanScan scan{probe.tree, probe.options, joins::KeyRange{}, nullptr,
                        EntryWalk{probe.index_tree, probe.index_layout}, probe.range};
  if (probe.backwards) return Source{Source::ReverseScan{std::move(scan), std::nullopt}};
  return Source{std::move(scan)};
}

}  // namespace

std::uint64_t source_column_mask(const sql::BoundSelect& select, sql::SourceId source, const TreeLayout& layout) {
  return tree_columns_mask(select.columns_read(source), layout);
}

bool seeks_an_expression_key(const sql::AccessPath& access) {
  auto reads = [](const SeekTerms& seek) {
    const std::size_t used = seek.equal.size() + (seek.lower || seek.upper ? 1 : 0);
    for (std::size_t key = 0; key < used; ++key)
      if (key >= seek.key_columns.size() || !seek.key_columns[key]) return true;
    return false;
  };
  if (const auto* index = access.as<sql::AccessPath::Index>()) return reads(terms_of(*index));
  if (const auto* unioned = access.as<sql::AccessPath::SeekUnion>())
    return std::ranges::any_of(unioned->seeks,
                               [&](const sql::IndexSeek& seek) { return reads(terms_of(seek, *unioned)); });
  return false;
}

bool reads_only_the_index(const sql::AccessPath& access) {
  if (access.as<sql::AccessPath::FullScan>()) return true;
  const auto* index = access.as<sql::AccessPath::Index>();
  if (!index || !index->covering) return false;
  if (!index->seeks()) return true;
  // A range walks the entries in their stored order: only ascending plain key columns.
  return !seeks_an_expression_key(access) &&
         std::ranges::none_of(index->descending, [](bool descending) { return descending; });
}

Result<Source> build_source(const SourceInputs& inputs, physical::params::Params& params) {
  if (inputs.probe) return probe_again(inputs, *inputs.probe, params);
  const sql::PhysicalPlan& plan = *inputs.plan;
  const sql::BoundSelect& select = plan.select;
  TreeCatalog& catalog = *inputs.catalog;
  const std::vector<physical::stages::Stage>& stages = inputs.stages;
  // Keys, bounds and row ids read only the run's values; the whole context,
  // which places the source's columns, is copied only where terms are lowered.
  LowerContext values;
  values.params = &params;
  values.catalog = inputs.context.catalog;
  std::optional<LowerContext> lowering;
  auto lower_context = [&]() -> LowerContext& {
    if (!lowering) {
      lowering = inputs.context;
      lowering->params = &params;
    }
    return *lowering;
  };
  const std::span<const std::uint8_t> kinds = inputs.kinds;

  if (inputs.limit == std::optional<std::uint64_t>(0)) return rows();  // LIMIT 0 reads nothing
  if (plan.constant_filter && !sql::plan::pushdown::calls_a_volatile_function(*plan.constant_filter)) {
    // A condition that reads no row and comes out false reads nothing; an
    // error here is left to the chain's filter, which reports it.
    Result<Value> holds = constant::evaluate(*plan.constant_filter, &catalog, params, std::nullopt);
    if (holds && (holds->is_null() || (holds->storage_class() == StorageClass::Integer && holds->as_integer() == 0) ||
                  (holds->storage_class() == StorageClass::Real && holds->as_real() == 0.0)))
      return rows();
  }
  if (plan.sources.empty() || stages.empty()) return Source{Source::ConstantRows{1}};
  const physical::stages::Stage& first = stages[0];
  if (first.kind == StageKind::ScanSubquery) {
    QV_TRY(const sql::PlannedSource* held, stage_source(plan, first));
    if (streams_when_held(*held))
      return Source{Source::VirtualTable{&plan, &catalog, &params, first}};
    QV_TRY(RowSet found, materialise_stage(plan, catalog, params, first, inputs.row_cap));
    return rows(std::move(found));
  }
  if (first.kind == StageKind::SkipScan) {
    tree::PagedTree* walked = catalog.tree(first.tree);
    if (!walked || !catalog.pool_for(first.tree)) return fail(errors::unhandled("a table the catalog has no tree for"));
    return Source{Source::SkipScan{walked, select.columns.size()}};
  }
  if (first.kind == StageKind::IndexNestedLoop) return fail(physical::stages::refusal("a nested stage cannot drive a pipeline"));

  const sql::PlannedSource& source = plan.sources[0];
  const sql::TableInfo& table = *source.table;
  const std::uint64_t root = inputs.covered ? first.tree : table.root;
  if (!inputs.read) {
    SourceInputs::Read found{catalog.tree(root), catalog.pool_for(root), catalog.layout(root)};
    if (!found.tree || !found.layout) return fail(errors::unhandled("a table the catalog has no tree for"));
    inputs.read = std::move(found);
  }
  tree::PagedTree* tree = inputs.read->tree;
  pool::Pool* pool = inputs.read->pool;
  const TreeLayout* const layout = inputs.read->layout.get();
  const paged::ScanOptions options{layout->width,
                                   inputs.mask ? *inputs.mask : source_column_mask(select, source.id, *layout)};
  // A range or a probe that alone decides its seek's terms carries only what
  // is read past them, found when the first run reads one (a plain scan never does).
  auto range_options = [&]() {
    if (!inputs.range_mask) inputs.range_mask = range_walk_mask(inputs, *layout).value_or(options.mask);
    return paged::ScanOptions{layout->width, options.mask & *inputs.range_mask};
  };
  const bool backwards = first.kind == StageKind::RangeReverse;
  const sql::AccessPath& access = source.access;
  // No condition is evaluated before the source on this road: a probe found
  // below is built the same way by every later run, with its own key.
  const bool keeps_its_form = !plan.constant_filter;
  auto full_scan = [&](EvalPtr terms) { return Source{Source::FullScan{tree, options, std::move(terms)}}; };
  // A span of the tree, or of an index whose entries name its rows, walked in the stage's direction.
  auto span = [&](joins::KeyRange range, EvalPtr terms, std::optional<EntryWalk> entries,
                  std::optional<std::uint64_t> cap = std::nullopt) {
    // Without terms to test, the walk carries only what is read past the seek.
    Source::SpanScan scan{tree, terms ? options : range_options(), std::move(range), std::move(terms),
                          std::move(entries), nullptr};
    if (backwards) return Source{Source::ReverseScan{std::move(scan), cap}};
    return Source{std::move(scan)};
  };

  if (inputs.covered) {
    // The index alone, walked whole or over its range, in the stage's direction.
    const auto* index = access.as<sql::AccessPath::Index>();
    // The walk holds to the range exactly, so the seek's terms need no test.
    if (!index || !index->seeks())
      return backwards ? span(joins::KeyRange{}, nullptr, std::nullopt, inputs.row_cap) : full_scan(nullptr);
    const joins::IndexKeys keys{index->key_columns, index->collations, index->descending, layout->classes};
    QV_TRY(joins::KeyRange range, joins::key_range(joins::seek_values(*index), keys, table, values));
    if (range.empty) return rows();
    return span(std::move(range), nullptr, std::nullopt, inputs.row_cap);
  }
  if (const auto* eq = access.as<sql::AccessPath::RowidEq>()) {
    // After the row id's integer affinity; a key that is no integer finds nothing.
    QV_TRY(Value key, constant::evaluate(eq->value, values.catalog, params, Affinity::Integer));
    const std::optional<std::int64_t> id = rowid_key(key);
    if (keeps_its_form)
      inputs.probe = SourceInputs::KeptProbe{eq, nullptr, tree, range_options(), nullptr, nullptr, false, nullptr};
    if (!id) return rows();
    return Source{Source::PointProbe{tree, range_options(), *id}};  // the probe decides its term
  }
  if (const auto* vector = access.as<sql::AccessPath::VectorIndex>()) {
    QV_TRY(Value query, constant::literal_value_in(*vector->query, params, catalog));
    QV_TRY(VectorCandidates candidates,
           vector_search_candidates(plan, catalog, lower_context(), kinds, table.root, layout->width, vector->index, query,
                                    vector->k));
    // The rows read to filter the candidates are the source's rows.
    if (candidates.rows) return rows(std::move(*candidates.rows));
    return Source{Source::VectorSearch{tree, layout->width, std::move(candidates.rowids)}};
  }
  if (const auto* range = access.as<sql::AccessPath::RowidRange>()) {
    QV_TRY(RowidRangeParts parts, rowid_range(*range, values, lower_context));
    QV_TRY(EvalPtr terms, compiled_terms(parts.terms, kinds));
    return span(std::move(parts.span), std::move(terms), std::nullopt);
  }
  if (const auto* in = access.as<sql::AccessPath::RowidIn>()) {
    // One probe per distinct row id, in key order or, walked back, against it
    // (a key that is no integer finds nothing).
    QV_TRY(std::vector<OwnedRow> listed, joins::rowid_list(in->values, values));
    std::erase_if(listed, [](const OwnedRow& key) { return key[0].kind() != DatumKind::Integer; });
    if (backwards) std::ranges::reverse(listed);
    return Source{Source::KeySet{tree, layout->width, std::move(listed), nullptr, std::nullopt}};
  }
  if (inputs.whole_where) {
    // An index on expressions: the rows its seek reaches, if its tree is held, under the whole WHERE.
    QV_TRY(auto reached, reached_rowids(access, table, catalog, pool, values));
    if (!reached) return full_scan(nullptr);
    return Source{Source::KeySet{tree, layout->width, std::move(*reached), nullptr, std::nullopt}};
  }
  if (const auto* arms = access.as<sql::AccessPath::MultiIndexOr>()) {
    // The OR stays among the source's filters, so the arms need only reach its rows.
    QV_TRY(std::optional<joins::SeekUnionSource> seeks, joins::or_union(*arms, table, catalog, values));
    if (!seeks) return full_scan(nullptr);
    return Source{Source::OrUnion{std::move(*seeks), tree, layout->width}};
  }
  if (const auto* seeks = access.as<sql::AccessPath::SeekUnion>()) {
    // The seeks' terms filter what the walk reaches.
    std::optional<ExprTree> any;
    for (const sql::IndexSeek& one : seeks->seeks) {
      QV_TRY(std::optional<ExprTree> each, seek_filter(terms_of(one, *seeks), table, source.id, lower_context()));
      ExprTree arm = each ? std::move(*each) : ExprTree::literal(OwnedDatum::integer(1));
      any = any ? ExprTree(ExprTree::Or{std::move(*any), std::move(arm)}) : std::move(arm);
    }
    QV_TRY(EvalPtr terms, compiled_terms(any ? std::move(*any) : ExprTree::literal(OwnedDatum::integer(0)), kinds));
    const bool points = first.kind == StageKind::SeekUnion;
    // Walked back for the ORDER BY, an IN list's keys (or spans) run from the highest down.
    const bool descending = seeks->from_in_list && (backwards || plan.walks_backwards);
    auto in_walk_order = [&](auto& keys) {
      if (descending) std::ranges::reverse(keys);
    };
    if (table.without_rowid && seeks->index_root == seeks->table_root) {
      // The table's own key: its rows by key, or the leaves the ranges reach, each once.
      const std::vector<std::uint8_t> classes = key_classes_of(seeks->key_columns, *layout);
      const joins::IndexKeys keys{seeks->key_columns, seeks->collations, seeks->descending, classes};
      if (points) {
        QV_TRY(std::vector<OwnedRow> listed, joins::index_key_list(*seeks, keys, table, tree, values));
        in_walk_order(listed);
        return Source{Source::KeySet{tree, layout->width, std::move(listed), std::move(terms), std::nullopt}};
      }
      std::vector<joins::KeyRange> ranges;
      for (const sql::IndexSeek& one : seeks->seeks) {
        QV_TRY(joins::KeyRange range, joins::key_range(joins::seek_values(one), keys, table, values));
        if (range.empty) continue;
        in_stored_order(range, one.equal.size(), seeks->descending);
        ranges.push_back(std::move(range));
      }
      return Source{Source::RangeUnion{tree, options, std::move(ranges), std::move(terms), std::nullopt}};
    }
    tree::PagedTree* index_tree = catalog.tree(seeks->index_root);
    const std::shared_ptr<const TreeLayout> index_layout = catalog.layout(seeks->index_root);
    if (table.without_rowid || !index_tree || !index_layout) return full_scan(std::move(terms));
    const joins::IndexKeys keys{seeks->key_columns, seeks->collations, seeks->descending, index_layout->classes};
    const EntryWalk entries{index_tree, index_layout};
    if (points) {
      QV_TRY(std::vector<OwnedRow> listed, joins::index_key_list(*seeks, keys, table, index_tree, values));
      in_walk_order(listed);
      return Source{Source::KeySet{tree, layout->width, std::move(listed), std::move(terms), entries}};
    }
    QV_TRY(std::vector<joins::KeyRange> ranges, joins::range_union(*seeks, keys, table, values));
    in_walk_order(ranges);
    return Source{Source::RangeUnion{tree, options, std::move(ranges), std::move(terms), entries}};
  }
  if (const auto* index = access.as<sql::AccessPath::Index>()) {
    // A walk of the key range reaches exactly the rows the seek's terms keep
    // (its values took the key columns' affinity, the tree orders them under
    // the keys' collations, and leaves with changes pending are held to the
    // range), so the terms are tested only where no range is walked.
    const std::size_t at = index->equal.size();
    if (table.without_rowid && index->index_root == index->table_root) {
      const std::vector<std::uint8_t> classes = key_classes_of(index->key_columns, *layout);
      const joins::IndexKeys keys{index->key_columns, index->collations, index->descending, classes};
      QV_TRY(joins::KeyRange range, joins::key_range(joins::seek_values(*index), keys, table, values));
      if (range.empty) return rows();
      in_stored_order(range, at, index->descending);
      return span(std::move(range), nullptr, std::nullopt);
    }
    tree::PagedTree* index_tree = catalog.tree(index->index_root);
    const std::shared_ptr<const TreeLayout> index_layout = catalog.layout(index->index_root);
    if (table.without_rowid || index->index_root == index->table_root || !index_tree || !index_layout) {
      QV_TRY(std::optional<ExprTree> seek, seek_filter(terms_of(*index), table, source.id, lower_context()));
      QV_TRY(EvalPtr terms, compiled_terms(seek, kinds));
      return span(joins::KeyRange{}, std::move(terms), std::nullopt);  // the whole table under the terms
    }
    const joins::IndexKeys keys{index->key_columns, index->collations, index->descending, index_layout->classes};
    QV_TRY(joins::KeyRange range, joins::key_range(joins::seek_values(*index), keys, table, values));
    if (keeps_its_form)
      inputs.probe =
          SourceInputs::KeptProbe{nullptr, index, tree, range_options(), index_tree, index_layout, backwards, nullptr};
    if (range.empty) return rows();
    return span(std::move(range), nullptr, EntryWalk{index_tree, index_layout});
  }
  if (!access.as<sql::AccessPath::FullScan>()) return fail(errors::unhandled("this access path"));
  if (backwards) return span(joins::KeyRange{}, nullptr, std::nullopt, inputs.row_cap);
  return full_scan(nullptr);
}

}  // namespace qv::exec::chain
