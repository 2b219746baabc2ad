// References to virtual generated columns, expanded into their stored
// expressions bound against the very row the reference reads.
#include <algorithm>

#include "sql/bind/binding.h"

namespace qv::sql {
namespace {

// Visits the node itself, then its children recursively, because Binding::renumber_source changes
// a single node and never descends.
void renumber_tree(BoundExpr& expr, SourceId from, SourceId to) {
  Binding::renumber_source(expr, from, to);
  for (BoundExpr* child : expr.children_mut()) renumber_tree(*child, from, to);
}

}  // namespace

// Touches only this node's own source id. Nodes that carry another source, and kinds other than
// these three, stay as they are, so a caller that wants a whole expression changed must walk it.
void Binding::renumber_source(BoundExpr& node, SourceId from, SourceId to) {
  if (auto* column = node.as<BoundExpr::Column>(); column != nullptr && column->source == from) {
    column->source = to;
  } else if (auto* rowid = node.as<BoundExpr::Rowid>(); rowid != nullptr && rowid->source == from) {
    rowid->source = to;
  } else if (auto* generated = node.as<BoundExpr::Generated>(); generated != nullptr && generated->source == from) {
    generated->source = to;
  }
}

ParseResult<BoundExpr> Binding::bind_generated_column(SourceId source, ColumnNumber column) {
  if (source >= lists.sources.size()) return parse_fail(ParseError::unsupported("unknown source", Span{}));
  // The handle is held by value, so table and the info reference below do not depend on the entry
  // in lists.sources staying put.
  const TableHandle table = lists.sources[source].table;
  if (column >= table->columns.size()) return parse_fail(ParseError::unsupported("unknown column", Span{}));
  const ColumnInfo& info = table->columns[column];
  const Collation collation = info.collation.empty()
                                  ? Collation::Binary
                                  : bind::collation_by_name(collations, info.collation).value_or(Collation::Binary);
  if (!info.generated_sql) return parse_fail(ParseError::unsupported("a generated column with no expression", Span{}));

  // The row identity: the first primary-key column of a WITHOUT ROWID table, else the rowid.
  BoundExpr present = BoundExpr::Rowid{source};
  const auto& columns = table->columns;
  const auto first_key = std::find_if(columns.begin(), columns.end(), [](const ColumnInfo& c) {
    return c.primary_key_position == std::uint16_t{1};
  });
  if (first_key != columns.end() && table->without_rowid) {
    const auto k = static_cast<ColumnNumber>(first_key - columns.begin());
    // The slot is the key's place in record order, which can differ from its declared place. If
    // column 1 is the key and the order is {1, 0}, column is 1 and slot is 0; a key absent from
    // the order falls back to its column number.
    const std::vector<ColumnNumber> order = table->record_order();
    const auto at = std::find(order.begin(), order.end(), k);
    BoundExpr::Column ref;
    ref.source = source;
    ref.column = k;
    ref.slot = static_cast<std::uint16_t>(at != order.end() ? at - order.begin() : k);
    ref.affinity = first_key->affinity;
    ref.collation = Collation::Binary;
    present = BoundExpr{ref};
  }

  // The increment stops at the maximum so the counter cannot wrap to 0 and pass the limit. A
  // refused level is undone before returning, which keeps increments and decrements paired.
  if (generated_depth != UINT32_MAX) ++generated_depth;
  if (generated_depth > kMaxGeneratedDepth) {
    --generated_depth;
    return parse_fail(ParseError::unsupported("a generated column refers to itself", Span{}));
  }
  // With this source as the sole scope and nothing suppressed, names in the stored expression
  // cannot resolve to the surrounding query. Both settings and the depth are restored before the
  // operand is tested, so a failed bind leaves them intact too.
  auto saved_scopes = std::exchange(lists.scopes, {{source}});
  auto saved_suppressed = std::exchange(lists.sources[source].suppressed, {});
  auto operand = bind_schema_expr(*info.generated_sql);
  lists.sources[source].suppressed = std::move(saved_suppressed);
  lists.scopes = std::move(saved_scopes);
  --generated_depth;
  if (!operand) return parse_fail(std::move(operand).error());

  BoundExpr::Generated generated;
  generated.source = source;
  generated.column = column;
  generated.operand = box(std::move(*operand));
  generated.present = box(std::move(present));
  generated.affinity = info.affinity;
  generated.collation = collation;
  return BoundExpr{std::move(generated)};
}

// The id equals the index the entry lands on, which bind_generated_column relies on when it
// indexes lists.sources. The source owns a copy of the table.
SourceId Binding::push_table_source(const TableInfo& table) {
  const SourceId id = lists.sources.size();
  BoundSource source;
  source.id = id;
  source.table = std::make_shared<const TableInfo>(table);
  source.alias = table.name;
  lists.sources.push_back(std::move(source));
  return id;
}

ParseResult<BoundExpr> Binding::bind_table_generated_column(const TableInfo& table, SourceId target,
                                                            ColumnNumber column) {
  const SourceId temporary = push_table_source(table);
  auto bound = bind_generated_column(temporary, column);
  // Popped before the result is tested, so failure leaves no extra source. With three sources
  // already present the temporary id is 3, and references to 3 are then rewritten to target.
  lists.sources.pop_back();
  if (!bound) return bound;
  renumber_tree(*bound, temporary, target);
  return bound;
}

}  // namespace qv::sql
