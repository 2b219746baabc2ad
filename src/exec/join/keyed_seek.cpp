/*
 * Turns a planned access path into a seek run once per outer row. KeyedSeek::of either declines
 * with an empty optional or returns a seek holding its trees, compiled keys, range and column
 * positions. KeyedSeek::into then builds the sink chain from those and moves the keys, range and
 * integer program out, so it can be called once per seek. KeyedSeek::answers reads just the exact
 * keys recorded by `of`, which `into` leaves in place, and tells which join conditions need no
 * second test.
 */
#include "exec/join/keyed_seek.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "exec/catalog.h"
#include "exec/expr/nodes.h"
#include "exec/join/index_loop.h"
#include "exec/sort/row.h"
#include "sql/bound/bound_utilities.h"
#include "sql/bound/column_use.h"
#include "sql/plan/terms.h"

namespace qv::exec::join::seek {

using expr::tree::EvalPtr;
using expr::tree::ExprTree;
using ops::collect::SinkPtr;

namespace {

// Places a bound at its end of the range; false when that end has one already.
Result<bool> bound_into(loops::KeyRange& range, const sql::SeekBound& bound, bool strict, ExprTree value,
                        std::span<const std::uint8_t> kinds) {
  using K = sql::SeekBound::Kind;
  const bool at_least = bound.kind == K::AtLeast || bound.kind == K::Above;
  EvalPtr& end = at_least ? range.lower : range.upper;
  // A second bound on a taken end is reported as false under `strict`, so the caller gives up the
  // seek. Otherwise it is dropped and reported as placed, which leaves the range wider than the
  // conditions.
  if (end) return !strict;
  QV_TRY(end, expr::tree::compile(value, kinds));
  (at_least ? range.lower_inclusive : range.upper_inclusive) = bound.kind == K::AtLeast || bound.kind == K::AtMost;
  return true;
}

// Where an index entry holds each table position the statement reads (a
// position it does not read takes one past the entry, which reads NULL);
// none when the entry lacks one.
std::optional<std::vector<std::uint64_t>> covered_positions(const sql::ColumnUse& use, const TreeLayout& table,
                                                            const TreeLayout& index) {
  if (use.every_column) return std::nullopt;
  // For a table of width 3 and an index of width 2 that holds table position 1 at entry position
  // 0, a statement reading that column alone gets {2, 0, 2}.
  std::vector<std::uint64_t> out(table.width, index.width);
  auto cover = [&](std::optional<std::uint64_t> position, std::optional<std::uint64_t> entry) {
    if (!position || !entry || *position >= out.size()) return false;
    out[*position] = *entry;
    return true;
  };
  for (const sql::ColumnNumber column : use.columns) {
    const std::optional<std::uint64_t> position =
        column < table.column_map.size() ? table.column_map[column] : std::nullopt;
    const std::optional<std::uint64_t> entry = column < index.column_map.size() ? index.column_map[column] : std::nullopt;
    if (!cover(position, entry)) return std::nullopt;
  }
  if (use.rowid && table.rowid && !cover(table.rowid, index.rowid)) return std::nullopt;
  return out;
}

// The table positions a statement's reading of the table needs, as a mask
// (positions from the 64th on are always read); none when it reads every one.
std::optional<std::uint64_t> read_positions(const sql::ColumnUse& use, const TreeLayout& table) {
  if (use.every_column) return std::nullopt;
  std::uint64_t mask = 0;
  auto keep = [&](std::uint64_t position) {
    if (position < 64) mask |= std::uint64_t{1} << position;
  };
  // Reading the row id means reading the identity positions, so they join the mask. Positions 0
  // and 2 together give mask 5.
  if (use.rowid)
    for (const std::uint64_t position : table.identity) keep(position);
  for (const sql::ColumnNumber column : use.columns)
    if (column < table.column_map.size() && table.column_map[column]) keep(*table.column_map[column]);
  return mask;
}

// Whether a registered function is called anywhere in the expression.
bool calls_external(const sql::BoundExpr& e) {
  // The search goes down through child expressions, so a registered function nested in another
  // call or an operator is found too.
  if (std::holds_alternative<sql::BoundExpr::External>(e.node)) return true;
  bool found = false;
  e.for_each_child([&](const sql::BoundExpr& child) { found = found || calls_external(child); });
  return found;
}

}  // namespace

// Sinks are built back to front, because each takes its successor. Through a secondary index, a
// row passes the index join, then the table lookup, then the projection. With offset 3, one
// identity column and width 4, the lookup emits 8 columns, of which the projection keeps 0 to 2
// and 4 to 7.
SinkPtr KeyedSeek::into(SinkPtr next) {
  // A covering index brings a position for each of the `width_` columns, so the loop adds nothing;
  // otherwise the list becomes 0 to width_ - 1.
  std::vector<std::uint64_t> all = covering_ ? columns_ : std::vector<std::uint64_t>{};
  for (std::uint64_t c = all.size(); c < width_; ++c) all.push_back(c);
  if (table_) {
    // outer row, identity columns, table row -> outer row, table row
    const std::uint64_t identity = columns_.size();
    std::vector<EvalPtr> kept;
    for (std::uint64_t c = 0; c < offset_; ++c) kept.push_back(expr::nodes::column(c));
    for (std::uint64_t c = 0; c < width_; ++c) kept.push_back(expr::nodes::column(offset_ + identity + c));
    next = std::make_unique<ops::row::Project>(std::move(kept), std::move(next));
    std::vector<EvalPtr> by;
    // The index join puts the identity columns right after the outer row, so the lookup's key
    // starts at offset_.
    for (std::uint64_t j = 0; j < identity; ++j) by.push_back(expr::nodes::column(offset_ + j));
    auto lookup = std::make_unique<loops::IndexNestedLoopJoin>(Kind::Inner, *table_, *pool_, std::move(by),
                                                               table_rowid_, std::move(all), std::move(next));
    if (read_mask_) lookup->read_only(*read_mask_);
    next = std::move(lookup);
    // From here the list describes what the index join emits: identity columns from the entry, the
    // full column list having gone to the table lookup.
    all = columns_;
  }
  auto join = std::make_unique<loops::IndexNestedLoopJoin>(Kind::Inner, *tree_, *pool_, std::move(keys_), rowid_,
                                                           std::move(all), std::move(next));
  // The sought tree's rows are the table's own unless an index's entries come first.
  if (read_mask_ && !table_ && !covering_) join->read_only(*read_mask_);
  if (range_) join->seek_range(std::move(*range_));
  join->use_integers(std::move(integers_));
  if (calls_registered_) join->keep_no_leaf();
  return join;
}

Result<std::optional<KeyedSeek>> KeyedSeek::of(const sql::PlannedSource& source, std::uint64_t offset,
                                               std::uint64_t width, const OuterOnly& outer_only,
                                               physical::LowerContext& context, std::span<const std::uint8_t> kinds,
                                               const sql::ColumnUse& use) {
  using Out = std::optional<KeyedSeek>;
  // An empty result means that this kind of seek does not apply and is no error; errors come from
  // lowering or compiling a value.
  if (!source.table || source.table->kind != sql::TableKind::Table) return Out();
  const sql::TableInfo& table = *source.table;
  TreeCatalog& catalog = *context.catalog;
  // A key is evaluated before the source's row is found, so it may read just the sources joined
  // earlier.
  auto usable = [&](const sql::BoundExpr& value) { return outer_only(value) && !sql::plan::holds_subquery(value); };
  KeyedSeek seek;
  seek.offset_ = offset;
  seek.width_ = width;
  std::vector<ExprTree> keys;
  if (const auto* eq = source.access.as<sql::AccessPath::RowidEq>()) {
    if (table.without_rowid || !usable(eq->value)) return Out();
    QV_TRY(ExprTree value, physical::lower_expr(eq->value, context));
    // The tree is keyed by integers, so the value takes integer affinity before it is sought.
    keys.push_back(ExprTree::ApplyAffinity{expr::tree::Child(std::move(value)), Affinity::Integer, false});
    seek.tree_ = catalog.tree(table.root);
    seek.pool_ = catalog.pool_for(table.root);
    seek.rowid_ = true;
    // The row id's integer affinity is what a numeric comparison applies to
    // a value with none of its own; another row id is an integer already.
    if (!eq->value.affinity() || eq->value.as<sql::BoundExpr::Rowid>())
      seek.exact_rowid_ = ExactRowid{source.id, eq->value};
  } else if (const auto* range = source.access.as<sql::AccessPath::RowidRange>()) {
    if (table.without_rowid || (!range->lower && !range->upper)) return Out();
    loops::KeyRange span;
    span.rowid = true;
    for (const auto* b : {range->lower ? &*range->lower : nullptr, range->upper ? &*range->upper : nullptr}) {
      if (!b) continue;
      if (!usable(b->value)) return Out();
      QV_TRY(ExprTree value, physical::lower_expr(b->value, context));
      // Not strict here: with two lower bounds, the first one limits the seek and the other is
      // left to the join's conditions.
      QV_TRY(bool placed, bound_into(span, *b, false,
                                     ExprTree::ApplyAffinity{expr::tree::Child(std::move(value)), Affinity::Integer, false},
                                     kinds));
      (void)placed;  // a second bound on one end stays with the range's terms
    }
    if (!span.lower && !span.upper) return Out();
    seek.range_ = std::move(span);
    seek.tree_ = catalog.tree(table.root);
    seek.pool_ = catalog.pool_for(table.root);
  } else if (const auto* index = source.access.as<sql::AccessPath::Index>()) {
    if (!index->seeks()) return Out();
    const bool own_key = index->index_root == index->table_root;
    // Two cases pass: a WITHOUT ROWID table sought in its own tree, and a rowid table sought
    // through a separate index tree.
    if (own_key != table.without_rowid) return Out();
    tree::PagedTree* sought = catalog.tree(index->index_root);
    const std::shared_ptr<const TreeLayout> layout = catalog.layout(index->index_root);
    if (!sought || !layout || !catalog.pool_for(index->index_root)) return Out();
    // Key column i's value after its affinity (none for a raw value), as the sought tree keeps it.
    auto key_value = [&](std::size_t i, const sql::BoundExpr& bound, bool raw) -> Result<std::optional<ExprTree>> {
      const auto column = i < index->key_columns.size() ? index->key_columns[i] : std::nullopt;
      if (!column || *column >= table.columns.size() || !usable(bound)) return std::optional<ExprTree>();
      // In the table's own tree, a key column's place comes from the column map; in an index
      // entry, key column i sits at position i.
      const std::optional<std::uint64_t> position =
          own_key ? (*column < layout->column_map.size() ? layout->column_map[*column] : std::nullopt)
                  : std::optional<std::uint64_t>(i);
      if (!position || *position >= layout->classes.size()) return std::optional<ExprTree>();
      QV_TRY(ExprTree value, physical::lower_expr(bound, context));
      if (raw) return std::optional<ExprTree>(std::move(value));
      return std::optional<ExprTree>(ExprTree::ApplyAffinity{
          expr::tree::Child(std::move(value)), table.columns[*column].affinity, layout->classes[*position] == 1});
    };
    for (std::size_t i = 0; i < index->equal.size(); ++i) {
      const bool raw =
          std::find(index->raw_positions.begin(), index->raw_positions.end(), i) != index->raw_positions.end();
      QV_TRY(std::optional<ExprTree> value, key_value(i, index->equal[i], raw));
      // One key that cannot be used gives up the whole seek, as the later keys would no longer
      // follow an unbroken prefix.
      if (!value) return Out();
      keys.push_back(std::move(*value));
      seek.calls_registered_ = seek.calls_registered_ || calls_external(index->equal[i]);
      const bool as_null =
          std::find(index->null_positions.begin(), index->null_positions.end(), i) != index->null_positions.end();
      // A key is recorded as exact only if it was sought after its column's affinity under a known
      // collation. Raw keys, null positions and values with an affinity of their own are left out,
      // so their conditions are tested again. key_value succeeding has already shown that
      // key_columns[i] exists.
      if (!raw && !as_null && i < index->collations.size() && index->key_columns[i] && !index->equal[i].affinity())
        seek.exact_.push_back(ExactKey{source.id, *index->key_columns[i], index->equal[i], index->collations[i]});
    }
    if (index->lower || index->upper) {
      // The range column: a raw bound compares without the affinity the tree's order assumes.
      const std::size_t i = index->equal.size();
      const bool descending = i < index->descending.size() && index->descending[i];
      // A descending column stores larger values first, so the lower and upper ends would trade
      // places in the walk.
      if (descending) return Out();
      loops::KeyRange span;
      for (const auto* b : {index->lower ? &*index->lower : nullptr, index->upper ? &*index->upper : nullptr}) {
        if (!b) continue;
        if (b->raw) return Out();
        QV_TRY(std::optional<ExprTree> value, key_value(i, b->value, false));
        if (!value) return Out();
        // Strict here: a second bound on the same end declines the seek instead of being dropped.
        QV_TRY(bool placed, bound_into(span, *b, true, std::move(*value), kinds));
        if (!placed) return Out();
      }
      seek.range_ = std::move(span);
    }
    seek.tree_ = sought;
    seek.pool_ = catalog.pool_for(index->index_root);
    const std::shared_ptr<const TreeLayout> table_layout = catalog.layout(table.root);
    std::optional<std::vector<std::uint64_t>> covered;
    // The covered positions become the source's output columns, so the table's layout must have
    // exactly the width the joined row sets aside. A table sought in its own tree needs no such
    // mapping.
    if (!own_key && table_layout && table_layout->width == width) covered = covered_positions(use, *table_layout, *layout);
    if (covered) {
      seek.columns_ = std::move(*covered);
      seek.covering_ = true;
    } else if (!own_key) {
      // Without identity columns in the entry there is nothing to look the table row up by.
      if (layout->identity.empty()) return Out();
      seek.columns_ = layout->identity;
      seek.table_ = catalog.tree(table.root);
      seek.table_rowid_ = !table.without_rowid;
      // `into` hands one pool to both the index join and the table lookup, so the two trees must
      // share it.
      if (!seek.table_ || catalog.pool_for(table.root) != seek.pool_) return Out();
    }
  } else {
    return Out();
  }
  // The row id paths store what the catalog returned without testing it, so a missing tree or pool
  // is caught here.
  if (!seek.tree_ || !seek.pool_) return Out();
  // The mask counts table positions, so it is set only when the layout's width agrees with the
  // source's.
  if (const std::shared_ptr<const TreeLayout> rows = catalog.layout(table.root); rows && rows->width == width)
    seek.read_mask_ = read_positions(use, *rows);
  // The integer program covers a single key value; a row id range has no keys and several keys do
  // not qualify.
  if (keys.size() == 1) seek.integers_ = hash::IntegerKeys::of(keys.front());
  QV_TRY(seek.keys_, expr::tree::compile_list(keys, kinds));
  return Out(std::move(seek));
}

// False means that the condition must still be tested after the seek, so anything not recognised
// falls to false. Only equality comparisons can be answered.
bool KeyedSeek::answers(const sql::BoundExpr& term) const {
  const auto* compare = std::get_if<sql::BoundExpr::Compare>(&term.node);
  if (!compare || compare->op != sql::BinaryOp::Equal) return false;
  if (exact_rowid_) {
    // The term must compare the same source's row id with the very expression that was sought; an
    // equal result from a different expression does not count.
    const std::optional<sql::plan::TermComparison> found = sql::plan::rowid_term(exact_rowid_->source, term);
    const bool numeric = compare->affinity == Affinity::Integer || compare->affinity == Affinity::Numeric;
    if (found && found->op == sql::BinaryOp::Equal && numeric && *found->value == exact_rowid_->value) return true;
  }
  auto column_of = [](const sql::BoundExpr& e) { return std::get_if<sql::BoundExpr::Column>(&e.node); };
  return std::ranges::any_of(exact_, [&](const ExactKey& key) {
    // A seek under one collation may select other rows than a comparison under another, so both
    // must agree.
    if (compare->collation != key.collation) return false;
    // Both orders are tried, so `column = value` and `value = column` match the same key.
    for (const auto& [side, other] : {std::pair{&*compare->left, &*compare->right}, std::pair{&*compare->right, &*compare->left}}) {
      const auto* column = column_of(*side);
      if (column && column->source == key.source && column->column == key.column && *other == key.value) return true;
    }
    return false;
  });
}

}  // namespace qv::exec::join::seek
