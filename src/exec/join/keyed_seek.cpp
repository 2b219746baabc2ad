#include "exec/join/keyed_seek.h"

#include <algorithm>

#include "exec/expr/nodes.h"
#include "exec/join/index_loop.h"
#include "exec/ops/row.h"
#include "sql/bound/bound_utilities.h"
#include "sql/plan/terms.h"

namespace qv::exec::join::seek {

using expr::tree::EvalPtr;
using expr::tree::ExprTree;
using ops::collect::SinkPtr;

SinkPtr KeyedSeek::into(SinkPtr next) {
  std::vector<std::uint64_t> all;
  for (std::uint64_t c = 0; c < width_; ++c) all.push_back(c);
  if (table_) {
    // outer row, identity columns, table row -> outer row, table row
    const std::uint64_t identity = columns_.size();
    std::vector<EvalPtr> kept;
    for (std::uint64_t c = 0; c < offset_; ++c) kept.push_back(expr::nodes::column(c));
    for (std::uint64_t c = 0; c < width_; ++c) kept.push_back(expr::nodes::column(offset_ + identity + c));
    next = std::make_unique<ops::row::Project>(std::move(kept), std::move(next));
    std::vector<EvalPtr> by;
    for (std::uint64_t j = 0; j < identity; ++j) by.push_back(expr::nodes::column(offset_ + j));
    next = std::make_unique<loops::IndexNestedLoopJoin>(Kind::Inner, *table_, *pool_, std::move(by), table_rowid_,
                                                        std::move(all), std::move(next));
    all = columns_;
  }
  return std::make_unique<loops::IndexNestedLoopJoin>(Kind::Inner, *tree_, *pool_, std::move(keys_), rowid_,
                                                      std::move(all), std::move(next));
}

Result<std::optional<KeyedSeek>> KeyedSeek::of(const sql::PlannedSource& source, std::uint64_t offset,
                                               std::uint64_t width, const OuterOnly& outer_only,
                                               physical::LowerContext& context, std::span<const std::uint8_t> kinds) {
  using Out = std::optional<KeyedSeek>;
  if (!source.table || source.table->kind != sql::TableKind::Table) return Out();
  const sql::TableInfo& table = *source.table;
  TreeCatalog& catalog = *context.catalog;
  auto usable = [&](const sql::BoundExpr& value) { return outer_only(value) && !sql::plan::holds_subquery(value); };
  KeyedSeek seek;
  seek.offset_ = offset;
  seek.width_ = width;
  std::vector<ExprTree> keys;
  if (const auto* eq = source.access.as<sql::AccessPath::RowidEq>()) {
    if (table.without_rowid || !usable(eq->value)) return Out();
    QV_TRY(ExprTree value, physical::lower_expr(eq->value, context));
    keys.push_back(ExprTree::ApplyAffinity{expr::tree::Child(std::move(value)), Affinity::Integer, false});
    seek.tree_ = catalog.tree(table.root);
    seek.pool_ = catalog.pool_for(table.root);
    seek.rowid_ = true;
  } else if (const auto* index = source.access.as<sql::AccessPath::Index>()) {
    if (index->equal.empty() || index->lower || index->upper) return Out();
    const bool own_key = index->index_root == index->table_root;
    if (own_key != table.without_rowid) return Out();
    tree::PagedTree* sought = catalog.tree(index->index_root);
    const std::shared_ptr<const TreeLayout> layout = catalog.layout(index->index_root);
    if (!sought || !layout || !catalog.pool_for(index->index_root)) return Out();
    for (std::size_t i = 0; i < index->equal.size(); ++i) {
      const auto column = i < index->key_columns.size() ? index->key_columns[i] : std::nullopt;
      const bool binary = i < index->collations.size() && index->collations[i] == Collation::Binary;
      if (!column || *column >= table.columns.size() || !binary || !usable(index->equal[i])) return Out();
      // Where the sought tree keeps this key column, and as what kind.
      const std::optional<std::uint64_t> position =
          own_key ? (*column < layout->column_map.size() ? layout->column_map[*column] : std::nullopt)
                  : std::optional<std::uint64_t>(i);
      if (!position || *position >= layout->classes.size()) return Out();
      QV_TRY(ExprTree value, physical::lower_expr(index->equal[i], context));
      const bool raw =
          std::find(index->raw_positions.begin(), index->raw_positions.end(), i) != index->raw_positions.end();
      if (raw) {
        keys.push_back(std::move(value));
      } else {
        keys.push_back(ExprTree::ApplyAffinity{expr::tree::Child(std::move(value)), table.columns[*column].affinity,
                                               layout->classes[*position] == 1});
      }
    }
    seek.tree_ = sought;
    seek.pool_ = catalog.pool_for(index->index_root);
    if (!own_key) {
      if (layout->identity.empty()) return Out();
      seek.columns_ = layout->identity;
      seek.table_ = catalog.tree(table.root);
      seek.table_rowid_ = !table.without_rowid;
      if (!seek.table_ || catalog.pool_for(table.root) != seek.pool_) return Out();
    }
  } else {
    return Out();
  }
  if (!seek.tree_ || !seek.pool_) return Out();
  QV_TRY(seek.keys_, expr::tree::compile_list(keys, kinds));
  return Out(std::move(seek));
}

}  // namespace qv::exec::join::seek
