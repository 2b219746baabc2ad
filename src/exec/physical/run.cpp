#include "exec/physical/run.h"

#include <algorithm>
#include <span>

#include "exec/chain/materialise.h"
#include "exec/chain/pipeline.h"
#include "exec/chain/vector_search.h"
#include "exec/constant.h"
#include "exec/errors.h"
#include "exec/expr/nodes.h"
#include "exec/join/steps.h"
#include "exec/join/values.h"
#include "exec/ops/order.h"
#include "exec/ops/row.h"
#include "exec/paged/point_probe.h"
#include "exec/paged/span_scan.h"
#include "exec/chain/row_cap.h"
#include "exec/source/entry_rowids.h"
#include "exec/source/key_sets.h"
#include "exec/source/rowid_span.h"
#include "exec/paged/scan.h"
#include "exec/paged/skip_scan.h"
#include "exec/source/span_union.h"
#include "exec/physical/lower.h"
#include "exec/rowop/select_rows.h"
#include "exec/windowpass/windowpass.h"
#include "exec/subquery/fold.h"
#include "scalar/datetime_functions.h"
#include "sql/bound/column_use.h"
#include "value/affinity.h"

namespace qv::exec::physical::run {
namespace {

using expr::tree::EvalPtr;
using expr::tree::ExprTree;
using ops::collect::SinkPtr;

thread_local RowSet partial_rows;

const Batch kOneRow{{}, 1, std::nullopt};

// The value of an expression that reads no row.
Result<OwnedDatum> constant_value(const ExprTree& tree) {
  QV_TRY(Value v, constant::evaluate_compiled(tree));
  return OwnedDatum::from(v);
}

bool contains_parameter(const sql::BoundExpr& expr) {
  if (expr.as<sql::BoundExpr::Parameter>()) return true;
  for (const sql::BoundExpr* child : expr.children())
    if (contains_parameter(*child)) return true;
  return false;
}

// LIMIT and OFFSET: integers after integer affinity; a negative LIMIT is none, a negative OFFSET 0.
Result<std::optional<std::uint64_t>> count_of(const sql::OptionalExpr& expr, LowerContext& context, bool is_limit) {
  if (!expr) return std::optional<std::uint64_t>();
  // A parameter inside a larger expression is folded into the chain (a plain one counts as it is read).
  if (!expr->as<sql::BoundExpr::Parameter>() && contains_parameter(*expr)) context.params->count_folded_read();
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

// The rowid a probe looks for, after the rowid's integer affinity; none when no row can match.
Result<std::optional<std::int64_t>> rowid_key(const sql::BoundExpr& value, LowerContext& context) {
  QV_TRY(Value v, constant::evaluate(value, context.catalog, *context.params, Affinity::Integer));
  if (v.storage_class() != StorageClass::Integer) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(v.as_integer());
}

// A rowid range as a filter on the row id's position: bound values after numeric affinity.
Result<ExprTree> range_filter(const sql::AccessPath::RowidRange& range, LowerContext& context) {
  auto bound = [&](const sql::SeekBound& b) -> Result<ExprTree> {
    QV_TRY(ExprTree value, lower_expr(b.value, context));
    using K = sql::SeekBound::Kind;
    using O = expr::tree::CompareOp;
    const O op = b.kind == K::AtLeast ? O::GreaterEqual : b.kind == K::Above ? O::Greater
                 : b.kind == K::AtMost ? O::LessEqual : O::Less;
    return ExprTree(ExprTree::AffinityCompare{Collation::Binary, ExprTree::column(0), std::move(value), op,
                                              Affinity::Integer});
  };
  std::optional<ExprTree> out;
  for (const auto* b : {range.lower ? &*range.lower : nullptr, range.upper ? &*range.upper : nullptr}) {
    if (!b) continue;
    QV_TRY(ExprTree term, bound(*b));
    out = out ? ExprTree(ExprTree::And{std::move(*out), std::move(term)}) : std::move(term);
  }
  if (!out) return ExprTree::literal(OwnedDatum::integer(1));
  return std::move(*out);
}

// One seek's terms and the key columns of the index it walks: the equality
// prefix, then a bound on the next key column.
struct SeekTerms {
  const sql::BoundExprList& equal;
  const std::vector<std::size_t>& raw;
  const std::optional<sql::SeekBound>& lower;
  const std::optional<sql::SeekBound>& upper;
  const std::vector<Collation>& collations;
  const std::vector<bool>& descending;
  const std::vector<std::optional<sql::ColumnNumber>>& key_columns;
};

SeekTerms terms_of(const sql::IndexAccess& index) {
  return {index.equal, index.raw_positions, index.lower, index.upper, index.collations, index.descending,
          index.key_columns};
}

SeekTerms terms_of(const sql::IndexSeek& seek, const sql::AccessPath::SeekUnion& seeks) {
  return {seek.equal, seek.raw_positions, seek.lower, seek.upper, seeks.collations, seeks.descending,
          seeks.key_columns};
}

// The terms an index seek answers, as a filter over the table's rows: each
// equality and bound compares its key column under the key's collation and
// the column's affinity (none for a raw value). Expression keys are refused.
Result<std::optional<ExprTree>> seek_filter(const SeekTerms& seek, const sql::TableInfo& table, sql::SourceId source,
                                           LowerContext& context) {
  const auto& [equal, raw, lower, upper, collations, descending, key_columns] = seek;
  using O = expr::tree::CompareOp;
  std::optional<ExprTree> out;
  auto term = [&](std::size_t key, const sql::BoundExpr& value, O op, bool is_raw) -> Result<void> {
    if (key >= key_columns.size() || !key_columns[key]) return fail(errors::unhandled("a seek on an expression key"));
    const sql::ColumnNumber column = *key_columns[key];
    sql::BoundExpr::Column ref;
    ref.source = source;
    ref.column = column;
    QV_TRY(ExprTree left, lower_expr(sql::BoundExpr(ref), context));
    QV_TRY(ExprTree right, lower_expr(value, context));
    const std::optional<Affinity> affinity =
        is_raw || column >= table.columns.size() ? std::nullopt : std::optional(table.columns[column].affinity);
    const Collation collation = key < collations.size() ? collations[key] : Collation::Binary;
    ExprTree t = ExprTree::AffinityCompare{collation, std::move(left), std::move(right), op, affinity};
    out = out ? ExprTree(ExprTree::And{std::move(*out), std::move(t)}) : std::move(t);
    return {};
  };
  for (std::size_t i = 0; i < equal.size(); ++i)
    QV_TRY_VOID(term(i, equal[i], O::Equal, std::find(raw.begin(), raw.end(), i) != raw.end()));
  using K = sql::SeekBound::Kind;
  for (const auto* b : {lower ? &*lower : nullptr, upper ? &*upper : nullptr}) {
    if (!b) continue;
    // Bounds are in the index's order: on a descending column a lower bound caps the values.
    const std::size_t key = equal.size();
    const bool desc = key < descending.size() && descending[key];
    O op = b->kind == K::AtLeast ? O::GreaterEqual : b->kind == K::Above ? O::Greater
           : b->kind == K::AtMost ? O::LessEqual : O::Less;
    if (desc)
      op = op == O::GreaterEqual ? O::LessEqual : op == O::Greater ? O::Less : op == O::LessEqual ? O::GreaterEqual
                                                                                                  : O::Greater;
    QV_TRY_VOID(term(key, b->value, op, b->raw));
  }
  return out;
}

// The part of a WITHOUT ROWID table's own key tree a seek of its primary key
// can reach: the equality values then the range value, each after its
// column's affinity (none for a raw value). The seek's terms still filter
// every row of the leaves the span covers.
struct KeySpan {
  std::vector<OwnedDatum> lower, upper;
  bool has_lower = false, has_upper = false;
  bool lower_inclusive = true, upper_inclusive = true;
};

// `classes` are the kinds of the searched tree's key columns in key order;
// `ascending` says the tree stores the key ascending whatever the index says
// (a table's own key), so that a descending key order swaps the ends.
Result<std::optional<KeySpan>> key_span(const SeekTerms& index, const sql::TableInfo& table,
                                        std::span<const std::uint8_t> classes, bool ascending, LowerContext& context) {
  auto key_value = [&](std::size_t key, const sql::BoundExpr& value, bool raw) -> Result<std::optional<OwnedDatum>> {
    if (key >= index.key_columns.size()) return std::optional<OwnedDatum>();
    QV_TRY(ExprTree tree, lower_expr(value, context));
    QV_TRY(OwnedDatum d, constant_value(tree));
    // A raw value compares without the column's affinity: the filter alone decides.
    if (d.kind() == DatumKind::Null || raw) return std::optional<OwnedDatum>();
    // An expression key takes the value as it comes.
    if (!index.key_columns[key]) return std::optional<OwnedDatum>(std::move(d));
    const sql::ColumnNumber column = *index.key_columns[key];
    Value v = expr::value_of(d.view());
    if (column < table.columns.size()) {
      Result<Value> converted = affinity::apply_affinity(v, table.columns[column].affinity, TextEncoding::Utf8);
      if (converted) v = std::move(*converted);
    }
    OwnedDatum out = OwnedDatum::from(v);
    if (key < classes.size() && classes[key] == 1 && out.kind() == DatumKind::Integer)
      out = OwnedDatum::real(static_cast<double>(out.view().as_integer()));
    return std::optional<OwnedDatum>(std::move(out));
  };
  KeySpan span;
  for (std::size_t i = 0; i < index.equal.size(); ++i) {
    const bool raw = std::find(index.raw.begin(), index.raw.end(), i) != index.raw.end();
    QV_TRY(std::optional<OwnedDatum> v, key_value(i, index.equal[i], raw));
    if (!v) return std::optional<KeySpan>();
    span.lower.push_back(*v);
  }
  span.upper = span.lower;
  span.has_lower = span.has_upper = !span.lower.empty();
  const std::size_t key = index.equal.size();
  const bool desc = key < index.descending.size() && index.descending[key];
  using K = sql::SeekBound::Kind;
  for (const auto* b : {index.lower ? &*index.lower : nullptr, index.upper ? &*index.upper : nullptr}) {
    if (!b) continue;
    QV_TRY(std::optional<OwnedDatum> v, key_value(key, b->value, b->raw));
    if (!v) return std::optional<KeySpan>();
    // Bounds are in the index's order; a tree stored ascending swaps them on a descending column.
    const bool at_least = (b->kind == K::AtLeast || b->kind == K::Above) != (desc && ascending);
    const bool inclusive = b->kind == K::AtLeast || b->kind == K::AtMost;
    std::vector<OwnedDatum>& end = at_least ? span.lower : span.upper;
    if (end.size() > key) return std::optional<KeySpan>();  // two bounds on one end: leave it to the filter
    end.push_back(*v);
    (at_least ? span.has_lower : span.has_upper) = true;
    (at_least ? span.lower_inclusive : span.upper_inclusive) = inclusive;
  }
  if (!span.has_lower && !span.has_upper) return std::optional<KeySpan>();
  // An end without the range value is a prefix: inclusive of every key under it.
  if (span.lower.size() == key) span.lower_inclusive = true;
  if (span.upper.size() == key) span.upper_inclusive = true;
  return std::optional<KeySpan>(std::move(span));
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

// The row ids held by the index entries one span reaches, in the index's
// order: every row the span covers, and, from a leaf with changes pending,
// maybe some beside it.
Result<void> span_rowids(tree::PagedTree& index_tree, pool::Pool& pool, const TreeLayout& index_layout,
                         const KeySpan& span, std::vector<std::int64_t>& rowids, bool backwards = false) {
  const std::vector<Datum> low = tree::datum::borrow_row(span.lower);
  const std::vector<Datum> high = tree::datum::borrow_row(span.upper);
  std::optional<tree::SpanBound> lower, upper;
  if (span.has_lower) lower = tree::SpanBound{low, span.lower_inclusive};
  if (span.has_upper) upper = tree::SpanBound{high, span.upper_inclusive};
  return exec::source::entry_rowids(index_tree, pool, index_layout, lower, upper, rowids, backwards);
}

// The row ids a rowid table's access path reaches: every row its terms
// select, maybe more, so a filter still decides. None when some part cannot
// be walked (an index the catalog keeps no tree for, a seek no span bounds);
// the table is scanned then.
Result<std::optional<std::vector<std::int64_t>>> reachable_rowids(const sql::AccessPath& access,
                                                                  const sql::TableInfo& table, TreeCatalog& catalog,
                                                                  pool::Pool& pool, LowerContext& context) {
  using Found = std::optional<std::vector<std::int64_t>>;
  std::vector<std::int64_t> rowids;
  if (const auto* eq = access.as<sql::AccessPath::RowidEq>()) {
    QV_TRY(std::optional<std::int64_t> key, rowid_key(eq->value, context));
    if (key) rowids.push_back(*key);
    return Found(std::move(rowids));
  }
  if (const auto* in = access.as<sql::AccessPath::RowidIn>()) {
    for (const sql::BoundExpr& v : in->values) {
      QV_TRY(std::optional<std::int64_t> key, rowid_key(v, context));
      if (key) rowids.push_back(*key);
    }
    return Found(std::move(rowids));
  }
  if (const auto* arms = access.as<sql::AccessPath::MultiIndexOr>()) {
    for (const sql::AccessPath& arm : arms->arms) {
      QV_TRY(Found each, reachable_rowids(arm, table, catalog, pool, context));
      if (!each) return Found();
      rowids.insert(rowids.end(), each->begin(), each->end());
    }
    return Found(std::move(rowids));
  }
  std::vector<SeekTerms> seeks;
  std::uint64_t index_root = 0;
  if (const auto* index = access.as<sql::AccessPath::Index>()) {
    seeks.push_back(terms_of(*index));
    index_root = index->index_root;
  } else if (const auto* unioned = access.as<sql::AccessPath::SeekUnion>()) {
    for (const sql::IndexSeek& seek : unioned->seeks) seeks.push_back(terms_of(seek, *unioned));
    index_root = unioned->index_root;
  } else {
    return Found();
  }
  if (table.without_rowid || index_root == table.root) return Found();
  tree::PagedTree* index_tree = catalog.tree(index_root);
  const std::shared_ptr<const TreeLayout> index_layout = catalog.layout(index_root);
  if (!index_tree || !index_layout) return Found();
  if (const auto* unioned = access.as<sql::AccessPath::SeekUnion>()) {
    // The stage's own keys: each distinct key tuple, or each range.
    const joins::IndexKeys keys{unioned->key_columns, unioned->collations, unioned->descending, index_layout->classes};
    QV_TRY(std::vector<joins::KeyRange> ranges,
           joins::seek_union_ranges(*unioned, keys, table, index_tree, index_layout->key_columns, context));
    std::vector<Datum> low, high;
    for (const joins::KeyRange& range : ranges)
      QV_TRY_VOID(exec::source::entry_rowids(*index_tree, pool, *index_layout, range.lower(low), range.upper(high), rowids));
    return Found(std::move(rowids));
  }
  for (const SeekTerms& seek : seeks) {
    QV_TRY(std::optional<KeySpan> span, key_span(seek, table, index_layout->classes, false, context));
    if (!span) return Found();
    QV_TRY_VOID(span_rowids(*index_tree, pool, *index_layout, *span, rowids));
  }
  return Found(std::move(rowids));
}

// The tree columns a scan of the source must carry: those the select reads
// of it and the row's identity; the others read NULL.
std::uint64_t column_mask(const sql::BoundSelect& select, sql::SourceId source, const TreeLayout& layout) {
  const sql::ColumnUse use = select.columns_read(source);
  if (use.every_column) return ~std::uint64_t{0};
  std::uint64_t mask = 0;
  auto keep = [&](std::uint64_t position) {
    if (position < 64) mask |= std::uint64_t{1} << position;
  };
  for (std::uint64_t position : layout.identity) keep(position);
  for (const sql::ColumnNumber column : use.columns)
    if (column < layout.column_map.size() && layout.column_map[column]) keep(*layout.column_map[column]);
  return mask;
}

// Whether the access path seeks a key that is an expression, which its terms
// cannot yet be compared with: such a source is scanned under the whole WHERE.
bool seeks_an_expression_key(const sql::AccessPath& access) {
  auto reads = [](const SeekTerms& seek) {
    const std::size_t used = seek.equal.size() + (seek.lower || seek.upper ? 1 : 0);
    for (std::size_t key = 0; key < used; ++key)
      if (key >= seek.key_columns.size() || !seek.key_columns[key]) return true;
    return false;
  };
  if (const auto* index = access.as<sql::AccessPath::Index>()) return reads(terms_of(*index));
  if (const auto* unioned = access.as<sql::AccessPath::SeekUnion>())
    return std::ranges::any_of(unioned->seeks, [&](const sql::IndexSeek& seek) { return reads(terms_of(seek, *unioned)); });
  return false;
}

// The tree positions whose plain order the source's rows arrive in: the
// table tree's own, or, where rows come through the walk of a rowid table's
// index, the index's key columns then the row id (none unless the index is
// ordered plainly). A union of its own key's spans gives a WITHOUT ROWID
// table's rows in no set order.
std::vector<std::uint64_t> delivered_order(const sql::PlannedSource& source, const TreeLayout& layout,
                                           TreeCatalog& catalog) {
  if (const auto* seeks = source.access.as<sql::AccessPath::SeekUnion>())
    if (source.table->without_rowid && seeks->index_root == seeks->table_root) return {};
  if (const auto* index = source.access.as<sql::AccessPath::Index>())
    if (!source.table->without_rowid && index->index_root != index->table_root) {
      const std::shared_ptr<const TreeLayout> walked = catalog.layout(index->index_root);
      if (!catalog.tree(index->index_root) || !walked || walked->plain_order.empty()) return {};
      std::vector<std::uint64_t> order;
      for (std::uint64_t p = 0; p < walked->key_columns; ++p) {
        const auto at = std::ranges::find(walked->column_map, std::optional<std::uint64_t>(p));
        if (at == walked->column_map.end()) return order;
        const auto c = static_cast<std::size_t>(at - walked->column_map.begin());
        if (c >= layout.column_map.size() || !layout.column_map[c]) return order;
        order.push_back(*layout.column_map[c]);
      }
      order.push_back(0);  // the row id ends every entry
      return order;
    }
  return layout.plain_order;
}

// Whether rows arriving in the given order already stand in the ORDER BY's:
// its terms read, ascending, BINARY and NULLs first, the leading positions,
// up to all of the terms or the whole key (which no two rows share). Rows
// walked backwards stand in it when every term is descending with NULLs
// last instead. No order is delivered when none is known.
bool order_is_delivered(const sql::BoundSelect& select, const sql::PlannedSource& source, const TreeLayout& layout,
                        std::span<const std::uint64_t> order, bool backwards = false) {
  const sql::SortOrder direction = backwards ? sql::SortOrder::Descending : sql::SortOrder::Ascending;
  const sql::NullsOrder nulls = backwards ? sql::NullsOrder::Last : sql::NullsOrder::First;
  std::size_t k = 0;
  for (; k < select.order_by.size() && k < order.size(); ++k) {
    const sql::BoundOrderTerm& term = select.order_by[k];
    if (term.order != direction || term.nulls != nulls || term.collation != Collation::Binary) return false;
    std::optional<std::uint64_t> position;
    if (const auto* column = term.expr.as<sql::BoundExpr::Column>()) {
      if (column->source == source.id && column->column < layout.column_map.size())
        position = layout.column_map[column->column];
    } else if (const auto* rowid = term.expr.as<sql::BoundExpr::Rowid>()) {
      if (rowid->source == source.id && !source.table->without_rowid) position = layout.rowid;
    }
    if (position != order[k]) return false;
  }
  return !order.empty() && (k == select.order_by.size() || k == order.size());
}

// Whether the access path reads every entry of its tree: a full scan, or a
// covering index walked without seek terms.
bool reads_index_whole(const sql::AccessPath& access) {
  if (access.as<sql::AccessPath::FullScan>()) return true;
  const auto* index = access.as<sql::AccessPath::Index>();
  return index && index->covering && !index->seeks();
}

// Compounds, windows, grouping and DISTINCT have their own operators, and
// the join steps take several sources: several sources the steps do not take
// are what is left to refuse.
Result<void> refuse_unless_single_table(const sql::PhysicalPlan& plan, bool joined) {
  if (plan.sources.size() > 1 && !joined) return fail(errors::unhandled("a join"));
  return {};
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
      prepared.stages[0].kind == stages::StageKind::ScanSubquery)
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
  context.now = datetime::julian_now();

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
    covered = !joined && prepared.stages.size() == 1 && prepared.stages[0].kind == stages::StageKind::Scan &&
              prepared.stages[0].tree != source->table->root && reads_index_whole(source->access) &&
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
  // Grouping, aggregates and DISTINCT: the row operators build this part of the chain.
  if (!skipping && rowop::uses_row_operators(plan)) {
    QV_TRY(chain, rowop::build_core(plan, context, kinds, catalog, limit, offset.value_or(0), std::move(chain)));
  } else {
  const std::size_t width = select.columns.size();
  std::vector<EvalPtr> results;
  for (const sql::BoundResultColumn& column : select.columns) {
    QV_TRY(EvalPtr e, skipping ? EvalPtr(expr::nodes::column(results.size())) : compiled(column.expr, context, kinds));
    results.push_back(std::move(e));
  }
  const bool sorted_already =
      skipping.has_value() ||
      (!steps && source &&
       order_is_delivered(select, *source, *layout,
                          covered ? layout->plain_order : delivered_order(*source, *layout, catalog), backwards));
  row_cap = exec::chain::row_cap_allowed(plan, prepared.stages, limit, offset.value_or(0), sorted_already);
  if (!select.order_by.empty() && !sorted_already) {
    // Sort rows of (result columns, ORDER BY values), then keep the result columns.
    std::vector<EvalPtr> trim;
    for (std::size_t i = 0; i < width; ++i) trim.push_back(expr::nodes::column(i));
    line("TRIM");
    chain = std::make_unique<ops::row::Project>(std::move(trim), std::move(chain));
    std::vector<SortKey> keys;
    for (std::size_t k = 0; k < select.order_by.size(); ++k) {
      const sql::BoundOrderTerm& term = select.order_by[k];
      QV_TRY(EvalPtr e, compiled(term.expr, context, kinds));
      results.push_back(std::move(e));
      keys.push_back(SortKey{term.collation, width + k, term.order == sql::SortOrder::Descending,
                             term.nulls == sql::NullsOrder::First});
    }
    const bool top = !prepared.force.sort && limit && *limit <= 60000 && *limit <= UINT64_MAX - offset.value_or(0);
    line(top ? "TOP " + std::to_string(*limit + offset.value_or(0)) : std::string("SORT"));
    if (top)
      chain = std::make_unique<ops::order::TopN>(std::move(keys), *limit + offset.value_or(0), std::move(chain));
    else
      chain = std::make_unique<ops::order::Sort>(std::move(keys), std::move(chain), catalog.spill());
  }
  line("PROJECT");
  chain = std::make_unique<ops::row::Project>(std::move(results), std::move(chain));
  }  // the row operators' part
  const bool whole_where = source && seeks_an_expression_key(source->access);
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

  // ---- the source, read with the values of the run it reads for
  // The columns a scan of the source carries, found once.
  const std::uint64_t mask = source && !held && layout ? column_mask(select, source->id, *layout) : ~std::uint64_t{0};
  auto run = [plan_of = &plan, catalog_of = &catalog, context = context, source, tree, pool, layout, kinds, held,
              skipping, whole_where, mask, limit, steps, backwards, row_cap, covered](params::Params& run_params,
                                           ops::collect::Sink& head) mutable -> Result<void> {
    const sql::PhysicalPlan& plan = *plan_of;
    const sql::BoundSelect& select = plan.select;
    TreeCatalog& catalog = *catalog_of;
    context.params = &run_params;
    if (limit == std::optional<std::uint64_t>(0)) return head.finish();  // LIMIT 0 reads nothing
    if (held) return exec::chain::run_held_stage(plan, catalog, run_params, *held, head);
    if (skipping) {
      tree::PagedTree* walked = catalog.tree(skipping->tree);
      pool::Pool* walked_pool = catalog.pool_for(skipping->tree);
      if (!walked || !walked_pool) return fail(errors::unhandled("a table the catalog has no tree for"));
      QV_TRY_VOID(paged::skip_scan(*walked, *walked_pool, select.columns.size(), head));
      return head.finish();
    }
    if (steps && steps->reads_first()) return steps->run_first(head);
    if (!source) {
      QV_TRY(bool stopped, head.push(kOneRow));
      (void)stopped;
      return head.finish();
    }
    const paged::ScanOptions options{layout->width, mask};
    const sql::AccessPath& access = source->access;
    if (covered) {
      QV_TRY(bool stopped, paged::scan(*tree, *pool, options, head));
      (void)stopped;
      return head.finish();
    }
    if (const auto* eq = access.as<sql::AccessPath::RowidEq>()) {
      QV_TRY(std::optional<std::int64_t> key, rowid_key(eq->value, context));
      if (key) {
        const Datum probe = Datum::integer(*key);
        QV_TRY_VOID(paged::probe_point(*tree, *pool, options, std::span<const Datum>(&probe, 1), head));
      }
      return head.finish();
    }
    if (const auto* vector = access.as<sql::AccessPath::VectorIndex>()) {
      QV_TRY(Value query, constant::literal_value_in(*vector->query, run_params, catalog));
      QV_TRY(std::vector<std::int64_t> candidates,
             exec::chain::vector_search_candidates(plan, catalog, context, kinds, source->table->root, layout->width,
                                                   vector->index, query, vector->k));
      QV_TRY(RowSet found, exec::chain::rows_by_rowid(*tree, *pool, layout->width, candidates));
      QV_TRY(bool stopped, ops::collect::emit_rows(found, head));
      (void)stopped;
      return head.finish();
    }
    if (const auto* range = access.as<sql::AccessPath::RowidRange>()) {
      QV_TRY(ExprTree filter, range_filter(*range, context));
      QV_TRY(EvalPtr predicate, expr::tree::compile(filter, kinds));
      ops::row::Filter bounded(std::move(predicate), std::make_unique<compiled::Borrowed>(head));
      QV_TRY(const exec::source::RowidSpan span, exec::source::rowid_span(*range, context));
      QV_TRY(bool stopped,
             backwards ? paged::reverse_scan(*tree, *pool, options, span.lower(), span.upper(), std::nullopt, bounded)
                       : paged::span_scan(*tree, *pool, options, span.lower(), span.upper(), bounded));
      (void)stopped;
      return bounded.finish();
    }
    if (const auto* in = access.as<sql::AccessPath::RowidIn>()) {
      // One probe per distinct row id, in key order (a key that is no integer finds nothing).
      QV_TRY(const std::vector<OwnedRow> listed, joins::rowid_list(in->values, context));
      std::vector<std::int64_t> keys;
      for (const OwnedRow& key : listed)
        if (key[0].kind() == DatumKind::Integer) keys.push_back(key[0].view().as_integer());
      QV_TRY(RowSet found, exec::chain::rows_by_rowid(*tree, *pool, layout->width, keys));
      QV_TRY(bool stopped, ops::collect::emit_rows(found, head));
      (void)stopped;
      return head.finish();
    }
    // Rows fetched by their row ids, each once and in row id order, as a scan would give them.
    auto emit_rowids = [&](std::vector<std::int64_t> rowids, ops::collect::Sink& sink) -> Result<void> {
      std::ranges::sort(rowids);
      rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
      QV_TRY(RowSet found, exec::chain::rows_by_rowid(*tree, *pool, layout->width, rowids));
      QV_TRY(bool stopped, ops::collect::emit_rows(found, sink));
      (void)stopped;
      return sink.finish();
    };
    if (whole_where) {
      // An index on expressions: the rows its span reaches, if its tree is held, under the whole WHERE.
      QV_TRY(auto rowids, reachable_rowids(access, *source->table, catalog, *pool, context));
      if (rowids) return emit_rowids(std::move(*rowids), head);
      QV_TRY(bool stopped, paged::scan(*tree, *pool, options, head));
      (void)stopped;
      return head.finish();
    }
    if (access.as<sql::AccessPath::MultiIndexOr>()) {
      // The OR stays among the source's filters, so the arms need only reach its rows.
      QV_TRY(auto rowids, reachable_rowids(access, *source->table, catalog, *pool, context));
      if (rowids) return emit_rowids(std::move(*rowids), head);
      QV_TRY(bool stopped, paged::scan(*tree, *pool, options, head));
      (void)stopped;
      return head.finish();
    }
    // Index seeks read the table's rows through the terms the seek answers.
    std::optional<ExprTree> seek;
    bool seeking = false;
    if (const auto* index = access.as<sql::AccessPath::Index>()) {
      seeking = true;
      QV_TRY(seek, seek_filter(terms_of(*index), *source->table, source->id, context));
    } else if (const auto* seeks = access.as<sql::AccessPath::SeekUnion>()) {
      seeking = true;
      std::optional<ExprTree> any;
      for (const sql::IndexSeek& one : seeks->seeks) {
        QV_TRY(std::optional<ExprTree> each, seek_filter(terms_of(one, *seeks), *source->table, source->id, context));
        ExprTree arm = each ? std::move(*each) : ExprTree::literal(OwnedDatum::integer(1));
        any = any ? ExprTree(ExprTree::Or{std::move(*any), std::move(arm)}) : std::move(arm);
      }
      seek = any ? std::move(any) : ExprTree::literal(OwnedDatum::integer(0));
    } else if (!access.as<sql::AccessPath::FullScan>()) {
      return fail(errors::unhandled("this access path"));
    }
    if (seeking) {
      // The seek's terms filter what the walk reaches (an index walk without terms takes every row).
      // Walked backwards: the rows the terms keep are handed on in reverse once the walk ends.
      auto terms_into = [&](ops::collect::Sink& target) -> Result<SinkPtr> {
        if (!seek) return SinkPtr();
        QV_TRY(EvalPtr predicate, expr::tree::compile(*seek, kinds));
        return SinkPtr(std::make_unique<ops::row::Filter>(std::move(predicate),
                                                          std::make_unique<compiled::Borrowed>(target)));
      };
      SinkPtr reversed;
      if (backwards) reversed = std::make_unique<ops::collect::Reversed>(std::make_unique<compiled::Borrowed>(head));
      ops::collect::Sink& target = reversed ? *reversed : head;
      QV_TRY(SinkPtr filter, terms_into(target));
      ops::collect::Sink& sought = filter ? *filter : target;
      // A walk that itself goes from the highest key down hands its rows on as they come.
      QV_TRY(SinkPtr direct, backwards ? terms_into(head) : Result<SinkPtr>(SinkPtr()));
      ops::collect::Sink& walked = !backwards ? sought : direct ? *direct : head;
      if (const auto* seeks = access.as<sql::AccessPath::SeekUnion>();
          seeks && source->table->without_rowid && seeks->index_root == seeks->table_root) {
        // A WITHOUT ROWID table's own key: the leaves the seeks' spans reach, each once.
        const std::vector<std::uint8_t> key_classes = key_classes_of(seeks->key_columns, *layout);
        std::vector<KeySpan> spans;
        bool bounded = true;
        for (const sql::IndexSeek& one : seeks->seeks) {
          QV_TRY(std::optional<KeySpan> span,
                 key_span(terms_of(one, *seeks), *source->table, key_classes, true, context));
          if (!span) {
            bounded = false;  // a seek no span bounds: the whole table under the terms
            break;
          }
          spans.push_back(std::move(*span));
        }
        if (bounded) {
          std::vector<std::vector<Datum>> keys;  // the ends' values, borrowed by the walk
          keys.reserve(2 * spans.size());
          std::vector<exec::source::SpanEnds> ends;
          for (const KeySpan& span : spans) {
            exec::source::SpanEnds e;
            keys.push_back(tree::datum::borrow_row(span.lower));
            if (span.has_lower) e.lower = tree::SpanBound{keys.back(), span.lower_inclusive};
            keys.push_back(tree::datum::borrow_row(span.upper));
            if (span.has_upper) e.upper = tree::SpanBound{keys.back(), span.upper_inclusive};
            ends.push_back(e);
          }
          QV_TRY_VOID(exec::source::push_span_union(*tree, *pool, options, ends, sought));
          return sought.finish();
        }
      }
      if (access.as<sql::AccessPath::SeekUnion>()) {
        QV_TRY(auto rowids, reachable_rowids(access, *source->table, catalog, *pool, context));
        if (rowids) return emit_rowids(std::move(*rowids), sought);
      }
      std::optional<KeySpan> span;
      const auto* index = access.as<sql::AccessPath::Index>();
      tree::PagedTree* index_tree = nullptr;
      std::shared_ptr<const TreeLayout> index_layout;
      if (index && source->table->without_rowid && index->index_root == index->table_root) {
        QV_TRY(span, key_span(terms_of(*index), *source->table, key_classes_of(index->key_columns, *layout), true,
                              context));
      } else if (index && !source->table->without_rowid && index->index_root != index->table_root) {
        index_tree = catalog.tree(index->index_root);
        index_layout = catalog.layout(index->index_root);
        if (index_tree && index_layout) {
          QV_TRY(span, key_span(terms_of(*index), *source->table, index_layout->classes, false, context));
          // Where no span bounds the walk it takes the whole index, so that rows still come in its order.
          if (!span) span = KeySpan{};
        }
      }
      if (span && index_tree) {
        // Walk the index's span, then fetch each entry's row by its row id,
        // a batch at a time, until the chain asks to stop.
        std::vector<std::int64_t> rowids;
        QV_TRY_VOID(span_rowids(*index_tree, *pool, *index_layout, *span, rowids, backwards));
        for (std::size_t at = 0; at < rowids.size(); at += kBatchRows) {
          const std::size_t n = std::min<std::size_t>(kBatchRows, rowids.size() - at);
          QV_TRY(RowSet found, exec::chain::rows_by_rowid(*tree, *pool, layout->width,
                                                          std::span<const std::int64_t>(rowids).subspan(at, n)));
          QV_TRY(bool stopped, ops::collect::emit_rows(found, walked));
          if (stopped) break;
        }
        return walked.finish();
      }
      if (span) {
        const std::vector<Datum> low = tree::datum::borrow_row(span->lower);
        const std::vector<Datum> high = tree::datum::borrow_row(span->upper);
        std::optional<tree::SpanBound> lower, upper;
        if (span->has_lower) lower = tree::SpanBound{low, span->lower_inclusive};
        if (span->has_upper) upper = tree::SpanBound{high, span->upper_inclusive};
        QV_TRY(bool stopped, backwards ? paged::reverse_scan(*tree, *pool, options, lower, upper, std::nullopt, walked)
                                       : paged::span_scan(*tree, *pool, options, lower, upper, walked));
        (void)stopped;
        return walked.finish();
      }
      QV_TRY(bool stopped, paged::scan(*tree, *pool, options, sought));
      (void)stopped;
      return sought.finish();
    }
    QV_TRY(bool stopped, backwards ? paged::reverse_scan(*tree, *pool, options, std::nullopt, std::nullopt, row_cap, head)
                                   : paged::scan(*tree, *pool, options, head));
    (void)stopped;
    return head.finish();
  };
  exec::chain::Pipeline out;
  out.source = std::move(run);
  // Join steps that read a later source whole while building cannot run again.
  out.reusable = !steps || steps->reusable();
  out.head = std::move(chain);
  out.pool = pool;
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
