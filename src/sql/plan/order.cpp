/*
 * Works out from the first source's access path which order its rows arrive in, and turns that
 * into the plan's sorting, grouping and reversing flags. path_order describes a path as fixed
 * columns plus a list of ordered keys. keys_follow_order tests that for grouping, where key
 * sequence and direction are free, and order_by_walk tests it for ORDER BY, where both count.
 * set_order_flags ties these together and settles grouping and DISTINCT first, because whether
 * ORDER BY may rely on the walk depends on them. The plan's sources and their access paths must be
 * chosen before it runs.
 */
#include "sql/plan/order.h"

#include <algorithm>

#include "sql/bind_rules.h"
#include "sql/plan/conjunction.h"
#include "sql/plan/terms.h"

namespace qv::sql::plan {
namespace {

const BoundExpr& without_collate(const BoundExpr& expr) {
  const BoundExpr* at = &expr;
  while (const auto* collate = at->as<BoundExpr::Collate>()) at = collate->operand.get();
  return *at;
}

// A column or rowid reference of the source, the rowid alias read as the rowid.
std::optional<FixedColumn> source_key(const BoundExpr& expr, SourceId source, const TableInfo& table) {
  // COLLATE does not change which column is read, so it is dropped here and callers compare the
  // collation on their own: a COLLATE NOCASE still yields column a.
  const BoundExpr& bare = without_collate(expr);
  if (const auto* rowid = bare.as<BoundExpr::Rowid>()) {
    if (rowid->source == source) return FixedColumn{true, 0};
    return std::nullopt;
  }
  const auto* column = bare.as<BoundExpr::Column>();
  if (column == nullptr || column->source != source) return std::nullopt;
  if (!table.without_rowid && table.rowid_alias == column->column) return FixedColumn{true, 0};
  return FixedColumn{false, column->column};
}

// Two rowid keys match whatever their column numbers. source_key writes 0 for the rowid while
// plain_keys keeps the alias's own column number, so comparing the numbers would make one key look
// like two.
bool same_key(bool a_rowid, ColumnNumber a_column, bool b_rowid, ColumnNumber b_column) {
  return a_rowid == b_rowid && (a_rowid || a_column == b_column);
}

bool is_fixed(const DeliveredOrder& order, bool rowid, ColumnNumber column) {
  return std::any_of(order.fixed.begin(), order.fixed.end(),
                     [&](const FixedColumn& fixed) { return same_key(fixed.rowid, fixed.column, rowid, column); });
}

const IndexInfo* find_index(const TableInfo& table, const std::string& name) {
  for (const IndexInfo& index : table.indexes) {
    if (index.name == name) return &index;
  }
  return nullptr;
}

// The plain key columns of an index from `first` on, as order keys; whether
// every key column was plain (only then does the rowid follow them).
bool plain_keys(const TableInfo& table, const IndexInfo& index, std::size_t first, DeliveredOrder& order) {
  // Keys pushed before an expression column stay in the order even when the result is false: an
  // index on a, b+1, c leaves just a, and the caller must then not append the rowid.
  for (std::size_t k = first; k < index.columns.size(); ++k) {
    const auto column = index.columns[k].plain_column();
    if (!column) return false;
    const bool rowid = !table.without_rowid && table.rowid_alias == *column;
    order.keys.push_back({rowid, *column, index.columns[k].descending, index.columns[k].collation});
  }
  return true;
}

OrderKey rowid_ascending() { return OrderKey{true, 0, false, {}}; }

bool has_window_or_compound(const BoundSelect& select, bool compound) { return compound || !select.windows.empty(); }

// The order a path delivers by the keys as the schema declares them.
std::optional<DeliveredOrder> declared_order(const TableInfo& table, const AccessPath& path) {
  DeliveredOrder order;
  switch (path.kind()) {
    case AccessPath::Kind::FullScan:
      if (table.without_rowid) {
        // The table's own key.
        for (const IndexInfo& index : table.indexes) {
          // The table's own key is the index entry that shares the table's root page.
          if (index.root != table.root) continue;
          plain_keys(table, index, 0, order);
          return order;
        }
        return std::nullopt;
      }
      order.keys.push_back(rowid_ascending());
      return order;
    case AccessPath::Kind::RowidRange:
      order.keys.push_back(rowid_ascending());
      return order;
    case AccessPath::Kind::RowidEq:
      return order;
    case AccessPath::Kind::RowidIn:
      // One probe per listed row id, in ascending order (descending when walked back).
      order.keys.push_back(rowid_ascending());
      return order;
    case AccessPath::Kind::Index: {
      const IndexAccess& access = *path.as<AccessPath::Index>();
      const IndexInfo* index = find_index(table, access.index);
      if (index == nullptr) return std::nullopt;
      // With an index on a, b, c and one equality on a, this is 1: a becomes a fixed column and
      // the keys are b, c and then the rowid. The min keeps the loop inside the index's columns.
      const std::size_t fixed = std::min(access.equal.size(), index->columns.size());
      for (std::size_t k = 0; k < fixed; ++k) {
        const auto column = index->columns[k].plain_column();
        // An expression inside the equality prefix stops the description early: the columns before
        // it stay fixed, but no keys are delivered.
        if (!column) return order;
        const bool rowid = !table.without_rowid && table.rowid_alias == *column;
        order.fixed.push_back({rowid, *column});
      }
      // An expression key ends the order: what follows it is ordered only within it.
      if (plain_keys(table, *index, fixed, order)) order.keys.push_back(rowid_ascending());
      return order;
    }
    case AccessPath::Kind::SeekUnion: {
      // An IN list's seeks run in the index's order, ascending only.
      const auto& seeks = *path.as<AccessPath::SeekUnion>();
      const IndexInfo* index = find_index(table, seeks.index);
      if (index == nullptr) return std::nullopt;
      // Keys start at column 0 and nothing is fixed, since each seek may hold a different value in
      // the leading columns.
      if (plain_keys(table, *index, 0, order)) order.keys.push_back(rowid_ascending());
      return order;
    }
    default:
      return std::nullopt;
  }
}


// A WITHOUT ROWID table's own key is stored ascending whatever it declares.
std::optional<DeliveredOrder> stored_ascending(std::optional<DeliveredOrder> order) {
  if (order)
    for (OrderKey& key : order->keys) key.descending = false;
  return order;
}

// Whether a WHERE term `column = X` pins the column to one value under the
// key collation `collation`, X reading nothing of the source.
bool pinned_by_where(const std::vector<const BoundExpr*>& where, SourceId source, ColumnNumber column,
                     std::string_view collation) {
  return std::any_of(where.begin(), where.end(), [&](const BoundExpr* term) {
    const auto found = column_term(source, column, *term);
    if (!found || found->op != BinaryOp::Equal || !collation_matches(found->compare->collation, collation)) return false;
    const std::vector<SourceId> read = sources_read(*found->value);
    // A value that reads the source itself, as in a = b + 1, changes from row to row and pins
    // nothing.
    return std::find(read.begin(), read.end(), source) == read.end();
  });
}

// Whether no two rows of a lone stored table agree on the result columns:
// they hold its rowid, or every key column of a unique index (not partial)
// under the key's collation, each either NOT NULL or pinned by a WHERE
// equality. A nullable column does not do: its NULLs repeat.
bool rows_are_distinct(const PhysicalPlan& plan) {
  if (plan.sources.size() != 1 || !plan.sources.front().table) return false;
  const PlannedSource& source = plan.sources.front();
  const TableInfo& table = *source.table;
  if (table.kind != TableKind::Table) return false;
  std::vector<RequiredKey> listed;
  for (const BoundResultColumn& column : plan.select.columns) {
    const auto key = source_key(column.expr, source.id, table);
    if (!key) continue;
    // The rowid differs in every row, so one such result column settles the question whatever the
    // others are.
    if (key->rowid) return true;
    listed.push_back({false, key->column, bind::collation::result_collation(column.expr)});
  }
  const std::vector<const BoundExpr*> where = split_conjunction(plan.select.filter.get());
  auto not_null = [&](ColumnNumber column) {
    if (column >= table.columns.size()) return false;
    const ColumnInfo& info = table.columns[column];
    // The primary key columns of a WITHOUT ROWID table refuse NULL even when they are not declared
    // NOT NULL.
    return info.not_null || (table.without_rowid && info.primary_key_position.has_value());
  };
  return std::any_of(table.indexes.begin(), table.indexes.end(), [&](const IndexInfo& index) {
    // An index with no columns has to be refused here, since all_of over an empty list is true. A
    // partial index proves uniqueness only among the rows it holds.
    if (!index.unique || index.partial_sql || index.origin == IndexOrigin::Module || index.columns.empty()) return false;
    return std::all_of(index.columns.begin(), index.columns.end(), [&](const IndexColumnInfo& key) {
      const auto column = key.plain_column();
      if (!column) return false;
      // With a unique index on a, b, the query SELECT DISTINCT a with WHERE b = 3 passes if a is
      // NOT NULL: b is pinned and a is in the result. A pinned column needs no NOT NULL check,
      // because an equality never holds for NULL.
      if (pinned_by_where(where, source.id, *column, key.collation)) return true;
      // The collations must agree because DISTINCT compares under the result column's own: a
      // BINARY unique index may hold both 'x' and 'X', which a NOCASE result column counts as one
      // value.
      const bool in_result = std::any_of(listed.begin(), listed.end(), [&](const RequiredKey& kept) {
        return kept.column == *column && collation_matches(kept.collation, key.collation);
      });
      return in_result && not_null(*column);
    });
  });
}

}  // namespace

std::optional<DeliveredOrder> path_order(const TableInfo& table, const AccessPath& path) {
  if (!table.without_rowid) return declared_order(table, path);
  const auto* index = path.as<AccessPath::Index>();
  const auto* seeks = path.as<AccessPath::SeekUnion>();
  // Equal roots mean the path reads the table's own tree, where DESC is ignored. A secondary index
  // of the same table keeps its declared directions.
  const bool own_key = path.kind() == AccessPath::Kind::FullScan || (index && index->index_root == index->table_root) ||
                       (seeks && seeks->index_root == seeks->table_root);
  return own_key ? stored_ascending(declared_order(table, path)) : declared_order(table, path);
}

bool keys_follow_order(const DeliveredOrder& order, const std::vector<RequiredKey>& keys) {
  std::vector<const RequiredKey*> left;
  for (const RequiredKey& key : keys) {
    if (!is_fixed(order, key.rowid, key.column)) left.push_back(&key);
  }
  if (left.empty()) return true;
  if (order.keys.size() < left.size()) return false;
  // Grouping only needs equal rows side by side, so the remaining keys must fill the leading
  // places of the order, in any sequence. For an order a, b, c the keys b, a pass. The keys a, c
  // fail: only two places are looked at and c is third, so equal values of c may lie apart within
  // one a.
  return std::all_of(left.begin(), left.end(), [&](const RequiredKey* key) {
    return std::any_of(order.keys.begin(), order.keys.begin() + static_cast<std::ptrdiff_t>(left.size()),
                       [&](const OrderKey& delivered) {
                         return same_key(delivered.rowid, delivered.column, key->rowid, key->column) &&
                                collation_matches(key->collation, delivered.collation);
                       });
  });
}

Walk order_by_walk(const std::vector<BoundOrderTerm>& terms, SourceId source, const TableInfo& table,
                   const AccessPath& path) {
  if (terms.empty()) return Walk::Forward;
  const auto order = path_order(table, path);
  if (!order) return Walk::Sort;
  const auto* seeks = path.as<AccessPath::SeekUnion>();
  const bool in_list = seeks != nullptr && seeks->from_in_list;
  // An IN list's seeks run from the highest key down, each key's rows in
  // their own order: walked back they deliver only the key columns they
  // seek. The spans of a WITHOUT ROWID table's own key shorter than the key
  // come in no set order at all.
  const std::size_t sought = seeks != nullptr ? seeks->collations.size() : 0;
  const bool own_key_spans = seeks != nullptr && seeks->without_rowid && seeks->index_root == seeks->table_root &&
                             std::any_of(seeks->seeks.begin(), seeks->seeks.end(), [&](const IndexSeek& seek) {
                               return seek.equal.size() < table.primary_key().size();
                             });
  std::optional<Walk> decided;
  std::size_t next = 0;
  for (const BoundOrderTerm& term : terms) {
    const auto key = source_key(term.expr, source, table);
    if (!key) return Walk::Sort;
    const bool descending = term.order == SortOrder::Descending;
    // NULL sorts below every other value, so it comes first ascending and last descending. NULLS
    // LAST on an ascending term or NULLS FIRST on a descending one fits neither direction of a
    // walk.
    if ((term.nulls == NullsOrder::First) == descending) return Walk::Sort;
    // A fixed column uses up no delivered key: with a = 5 on an index over a, b, ORDER BY a, b
    // compares b with the first delivered key.
    if (is_fixed(*order, key->rowid, key->column)) continue;
    if (next == order->keys.size()) return Walk::Sort;
    const OrderKey& delivered = order->keys[next++];
    if (!same_key(delivered.rowid, delivered.column, key->rowid, key->column) ||
        !collation_matches(term.collation, delivered.collation)) {
      return Walk::Sort;
    }
    // All terms must agree on one direction. On an index over a, b DESC, ORDER BY a DESC, b asks
    // for Backward twice and is accepted, while ORDER BY a, b asks for Forward and then Backward
    // and needs a sort.
    const Walk walk = descending == delivered.descending ? Walk::Forward : Walk::Backward;
    if (decided && *decided != walk) return Walk::Sort;
    // next was advanced above, so it counts the delivered keys used so far, this one included.
    // With one sought column a on an index over a, b, ORDER BY a DESC stops at 1 and may walk
    // back, while a DESC, b DESC reaches 2 and sorts.
    if (walk == Walk::Backward && in_list && (own_key_spans || next > sought)) return Walk::Sort;
    decided = walk;
    // No two rows share a row id: the terms after it order nothing.
    if (delivered.rowid) break;
  }
  // No direction is decided when every term was a fixed column, and reading forward then serves.
  return decided.value_or(Walk::Forward);
}

std::optional<std::vector<RequiredKey>> required_keys(const std::vector<const BoundExpr*>& terms, SourceId source,
                                                      const TableInfo& table) {
  std::vector<RequiredKey> keys;
  for (const BoundExpr* term : terms) {
    const auto key = source_key(*term, source, table);
    if (!key) return std::nullopt;
    const Collation collation = bind::collation::result_collation(*term);
    // A repeat under another collation still splits groups the first one joins.
    const bool repeat = std::any_of(keys.begin(), keys.end(), [&](const RequiredKey& kept) {
      // Row ids are integers, which no collation can tell apart, so a repeated rowid is dropped
      // whatever its collation.
      return same_key(kept.rowid, kept.column, key->rowid, key->column) && (key->rowid || kept.collation == collation);
    });
    if (!repeat) keys.push_back({key->rowid, key->column, collation});
  }
  return keys;
}

void set_order_flags(PhysicalPlan& plan, bool compound, Levers levers) {
  const BoundSelect& select = plan.select;
  plan.grouping = !select.group_by.empty()    ? Grouping::GroupBy
                  : !select.aggregates.empty() ? Grouping::Aggregate
                                               : Grouping::None;
  // A later RIGHT or FULL join also emits rows with no partner on the left, whose first-source
  // columns are NULL and which fall outside that source's order. The offset is 0 for an empty
  // plan, where begin() + 1 would run past the end.
  const bool outer_join_later = std::any_of(plan.sources.begin() + (plan.sources.empty() ? 0 : 1), plan.sources.end(),
                                            [](const PlannedSource& source) {
                                              return source.join == JoinKind::Right || source.join == JoinKind::Full;
                                            });
  const bool analyse = !outer_join_later && !levers.has(Levers::kStreamingGroup) &&
                       !has_window_or_compound(select, compound);
  const PlannedSource* first = plan.sources.empty() ? nullptr : &plan.sources.front();
  auto first_follows = [&](const std::vector<const BoundExpr*>& terms) {
    if (first == nullptr || !first->table) return false;
    // A term that reads another source, or is more than a column, yields no keys here and so rules
    // out streaming.
    const auto keys = required_keys(terms, first->id, *first->table);
    if (!keys) return false;
    const auto order = path_order(*first->table, first->access);
    return order && keys_follow_order(*order, *keys);
  };
  plan.groups_in_order = false;
  plan.distinct_in_order = false;
  if (analyse && plan.grouping == Grouping::GroupBy) {
    std::vector<const BoundExpr*> terms;
    for (const BoundExpr& term : select.group_by) terms.push_back(&term);
    plan.groups_in_order = first_follows(terms);
  }
  if (analyse && select.distinct && select.group_by.empty() && select.aggregates.empty()) {
    std::vector<const BoundExpr*> terms;
    for (const BoundResultColumn& column : select.columns) terms.push_back(&column.expr);
    // Either proof is enough: equal rows arrive next to each other, or no two rows are equal.
    plan.distinct_in_order = first_follows(terms) || rows_are_distinct(plan);
  }

  const bool aggregates = plan.grouping != Grouping::None;
  // ORDER BY may rely on the walk in three cases: a plain select, groups read in order without
  // DISTINCT, and DISTINCT answered in order. In any other case the walk stays Sort.
  const bool walk_allowed = (!aggregates && !select.distinct) || (plan.groups_in_order && !select.distinct) ||
                            plan.distinct_in_order;
  Walk walk = Walk::Sort;
  // The test for exactly one source also guarantees that first is not null where it is read.
  if (!levers.has(Levers::kOrderedWalk) && plan.sources.size() == 1 && !has_window_or_compound(select, compound) &&
      walk_allowed && first->table) {
    walk = order_by_walk(select.order_by, first->id, *first->table, first->access);
    // A vector index hands its rows nearest first, the order its distance asks.
    if (first->access.kind() == AccessPath::Kind::VectorIndex) walk = Walk::Forward;
  }
  // The walk is still Sort when the block above was skipped, so an empty ORDER BY has to be ruled
  // out separately.
  plan.sorts_for_order_by = !select.order_by.empty() && walk == Walk::Sort;
  plan.walks_backwards = walk == Walk::Backward;
  plan.reverses_output = false;

  if (levers.has(Levers::kReverseUnordered) && select.order_by.empty() && !select.distinct) {
    const bool plain = select.group_by.empty() && select.windows.empty() && !plan.sources.empty();
    const bool every_table_read = std::all_of(plan.sources.begin(), plan.sources.end(), [](const PlannedSource& s) {
      if (!s.table || s.table->kind != TableKind::Table) return false;
      switch (s.access.kind()) {
        case AccessPath::Kind::FullScan:
        case AccessPath::Kind::RowidEq:
        case AccessPath::Kind::RowidRange:
        case AccessPath::Kind::Index:
        case AccessPath::Kind::RowidIn:
        case AccessPath::Kind::SeekUnion:
          return true;
        default:
          return false;
      }
    });
    if (plain && every_table_read) {
      plan.reverses_output = true;
    } else if (plain && !compound) {
      // Only the first source is turned round here, and only for paths that are a single scan or
      // range. It is not null, since a plain select has a source. Without ORDER BY the walk above
      // was Forward or Sort, so walks_backwards was false until now.
      const AccessPath::Kind kind = first->access.kind();
      plan.walks_backwards = kind == AccessPath::Kind::FullScan || kind == AccessPath::Kind::RowidRange ||
                             kind == AccessPath::Kind::Index;
    }
  }
}

}  // namespace qv::sql::plan
