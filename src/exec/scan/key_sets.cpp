/*
 * Turns the constant expressions of an index or row id seek into concrete keys and key ranges.
 * Each expression is evaluated, given the affinity of its key column and matched to how the index
 * stores that column; equality values then form a prefix, to which a lower or upper bound may be
 * added. Lists of seeks are built from the same steps, either as deduplicated points in index
 * order or as a series of ranges, and an OR across several indexes collects the ranges and row ids
 * of its arms. A NULL that cannot match makes a range empty or drops a key.
 */
#include "exec/scan/key_sets.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <utility>

#include "exec/constant.h"
#include "exec/real_key.h"
#include "exec/rowid_key.h"
#include "exec/sort/order.h"

namespace qv::exec::joins {
namespace {

// The affinity a value at key position `key` takes: none for a raw value or
// an expression key, INTEGER for the row id past the key columns.
std::optional<Affinity> affinity_at(std::size_t key, bool raw, const IndexKeys& index, const sql::TableInfo& table) {
  // Raw is tested first, so a raw value keeps its own type even at the row id's position.
  if (raw) return std::nullopt;
  if (key >= index.key_columns.size()) return Affinity::Integer;
  const std::optional<sql::ColumnNumber> column = index.key_columns[key];
  if (!column || *column >= table.columns.size()) return std::nullopt;
  return table.columns[*column].affinity;
}

Result<OwnedDatum> key_value(const sql::BoundExpr& expr, std::size_t key, bool raw, const IndexKeys& index,
                             const sql::TableInfo& table, physical::LowerContext& context) {
  QV_TRY(Value v, constant::evaluate(expr, context.catalog, *context.params, affinity_at(key, raw, index, table)));
  OwnedDatum out = OwnedDatum::from(v);
  // A column of class 1 holds reals, so an integer is turned into one when that loses nothing: 5
  // becomes 5.0, while 2^53 + 1 has no exact double and stays an integer. Raw values go through
  // this step as well.
  if (key < index.classes.size() && index.classes[key] == 1 && out.kind() == DatumKind::Integer) {
    if (const std::optional<double> r = exact_real(out.view().as_integer())) out = OwnedDatum::real(*r);
  }
  return out;
}

bool at_listed_position(const std::vector<std::size_t>& positions, std::size_t position) {
  return std::ranges::find(positions, position) != positions.end();
}

// Keys in the index's order over the first `width` positions, NULLs first.
std::vector<SortKey> index_order(const IndexKeys& index, std::size_t width) {
  std::vector<SortKey> keys;
  // Positions beyond the index's lists, such as a trailing row id, count as BINARY and ascending.
  for (std::size_t i = 0; i < width; ++i)
    keys.push_back(SortKey{i < index.collations.size() ? index.collations[i] : Collation(Collation::Binary), i,
                           i < index.descending.size() && index.descending[i], true});
  return keys;
}

std::optional<tree::SpanBound> bound_of(const std::optional<OwnedRow>& row, bool inclusive,
                                        std::vector<Datum>& storage) {
  // An absent row means the range is open at that end, not that it is empty.
  if (!row) return std::nullopt;
  // Refilled in place: storage that held a bound before takes this one without allocating.
  storage.clear();
  // These are views into the range's row, and the bound is built over the storage, so both must
  // stay alive and unchanged while the bound is in use.
  for (const OwnedDatum& value : *row) storage.push_back(value.view());
  return tree::SpanBound{storage, inclusive};
}

}  // namespace

std::optional<tree::SpanBound> KeyRange::lower(std::vector<Datum>& storage) const {
  return bound_of(start, start_inclusive, storage);
}

std::optional<tree::SpanBound> KeyRange::upper(std::vector<Datum>& storage) const {
  return bound_of(end, end_inclusive, storage);
}

// Inclusiveness travels with its key; swapping the rows alone would open or close the wrong end.
void KeyRange::swap_ends() {
  std::swap(start, end);
  std::swap(start_inclusive, end_inclusive);
}

SeekValues seek_values(const sql::IndexAccess& index) {
  return {index.equal, index.raw_positions, index.null_positions, index.lower, index.upper};
}

SeekValues seek_values(const sql::IndexSeek& seek) {
  // An IndexSeek carries no null positions, so a NULL among its equality values makes the seek
  // match nothing. The empty list is static so that it outlives this call.
  static const std::vector<std::size_t> none;
  return {seek.equal, seek.raw_positions, none, seek.lower, seek.upper};
}

// Builds an in-memory identity: a tag for the kind, then the value's bytes. The integer 1 and the
// real 1.0 get different tags and stay distinct, and collation plays no part. The bytes follow the
// host's layout and do not sort in value order, so use them for equality only.
std::vector<std::uint8_t> dedupe_key(std::span<const OwnedDatum> values) {
  std::vector<std::uint8_t> out;
  out.reserve(9 * values.size());
  auto append = [&](const void* bytes, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    out.insert(out.end(), p, p + n);
  };
  for (const OwnedDatum& value : values) {
    const Datum d = value.view();
    switch (d.kind()) {
      case DatumKind::Null: out.push_back(0); break;
      case DatumKind::Integer: {
        out.push_back(1);
        const std::int64_t v = d.as_integer();
        append(&v, 8);
        break;
      }
      case DatumKind::Real: {
        out.push_back(2);
        // Negative and positive zero compare equal but differ in their bits, so both are written
        // as positive zero.
        const double v = d.as_real() == 0.0 ? 0.0 : d.as_real();
        append(&v, 8);
        break;
      }
      case DatumKind::Text:
      case DatumKind::Blob: {
        out.push_back(d.kind() == DatumKind::Text ? 3 : 4);
        // The length goes first so that neighbouring values cannot run together: ('ab', 'c') and
        // ('a', 'bc') give different bytes.
        const std::uint64_t n = d.bytes().size();
        append(&n, 8);
        append(d.bytes().data(), d.bytes().size());
        break;
      }
    }
  }
  return out;
}

// Refills a range for one seek, reusing its rows between calls. If an evaluation fails, the start
// may hold part of a prefix while the other fields are left from the last fill, so the range must
// not be used after an error.
Result<void> fill_key_range(const SeekValues& seek, const IndexKeys& index, const sql::TableInfo& table,
                            physical::LowerContext& context, KeyRange& range) {
  // The start's row holds the equality prefix while it is evaluated; its
  // storage, and the end's, are those of the range's last fill.
  OwnedRow& equal = range.start ? *range.start : range.start.emplace();
  equal.clear();
  equal.reserve(seek.equal.size() + 1);
  bool unmatched = false;  // a NULL where a value was required
  for (std::size_t i = 0; i < seek.equal.size(); ++i) {
    // At a listed position NULL is the value looked for, so it enters the prefix without being
    // evaluated and does not make the range empty.
    if (at_listed_position(seek.nulls, i)) {
      equal.push_back(OwnedDatum::null());
      continue;
    }
    QV_TRY(OwnedDatum v, key_value(seek.equal[i], i, at_listed_position(seek.raw, i), index, table, context));
    // Only noted here: the remaining expressions are still evaluated, so an error in a later one
    // is reported even when a NULL has already ruled out every match.
    unmatched = unmatched || v.kind() == DatumKind::Null;
    equal.push_back(std::move(v));
  }
  const std::size_t at = seek.equal.size();
  std::optional<OwnedDatum> low, high;
  if (seek.lower) {
    QV_TRY(low, key_value(seek.lower->value, at, seek.lower->raw, index, table, context));
  }
  if (seek.upper) {
    QV_TRY(high, key_value(seek.upper->value, at, seek.upper->raw, index, table, context));
  }
  auto is_null = [](const OwnedDatum& d) { return d.kind() == DatumKind::Null; };
  if (unmatched || (low && is_null(*low)) || (high && is_null(*high))) {
    // An empty range and a fully open one both have no start and no end; the empty flag alone
    // tells them apart.
    range.start.reset();
    range.end.reset();
    range.start_inclusive = range.end_inclusive = false;
    range.empty = true;
    return {};
  }
  const bool descending = at < index.descending.size() && index.descending[at];
  OwnedRow& end = range.end ? *range.end : range.end.emplace();
  // Copied before any bound is appended, because the prefix row is also the start row and will
  // grow below.
  end.assign(equal.begin(), equal.end());
  // The bounds are in the index's order; NULLs, which sort first in an
  // ascending column and last in a descending one, are left out at the end a
  // bound does not close.
  OwnedRow& start = equal;  // the prefix, now the start's own row
  // With prefix 5 and only a lower bound of 3, excluded, in an ascending column, the start is (5,
  // 3) exclusive and the end is (5) inclusive, which takes in the rest of that prefix.
  if (seek.lower) {
    start.push_back(std::move(*low));
    range.start_inclusive = !seek.lower->excludes_value();
  } else if (seek.upper && !descending) {
    // With prefix 5 and only an upper bound of 9, the start becomes (5, NULL) exclusive, which
    // skips the entries whose next column is NULL; a comparison never matches those.
    start.push_back(OwnedDatum::null());
    range.start_inclusive = false;
  } else {
    range.start_inclusive = true;
  }
  if (seek.upper) {
    end.push_back(std::move(*high));
    range.end_inclusive = !seek.upper->excludes_value();
  } else if (seek.lower && descending) {
    // The mirror case: in a descending column a lower bound of 9 alone runs from (5, 9) down to
    // (5, NULL), exclusive, since the NULLs lie at the far end.
    end.push_back(OwnedDatum::null());
    range.end_inclusive = false;
  } else {
    range.end_inclusive = true;
  }
  // No prefix and nothing to append leaves a row without values; dropping it marks this end as
  // open. A lone lower bound in an ascending first column thus runs to the index's end.
  if (start.empty()) {
    range.start.reset();
    range.start_inclusive = true;
  }
  if (end.empty()) {
    range.end.reset();
    range.end_inclusive = true;
  }
  range.empty = false;
  return {};
}

Result<KeyRange> key_range(const SeekValues& seek, const IndexKeys& index, const sql::TableInfo& table,
                           physical::LowerContext& context) {
  KeyRange range;
  QV_TRY_VOID(fill_key_range(seek, index, table, context, range));
  return range;
}

// Gives distinct keys in ascending order, so a list of 3, 1, 3 becomes 1, 3. Values that are NULL
// or not integers after the affinity stay in the list.
Result<std::vector<OwnedRow>> rowid_list(const sql::BoundExprList& values, physical::LowerContext& context) {
  std::vector<OwnedRow> keys;
  std::set<std::vector<std::uint8_t>> seen;
  for (const sql::BoundExpr& expr : values) {
    QV_TRY(Value v, constant::evaluate(expr, context.catalog, *context.params, Affinity::Integer));
    OwnedRow key{OwnedDatum::from(v)};
    if (seen.insert(dedupe_key(key)).second) keys.push_back(std::move(key));
  }
  const SortKey order[] = {SortKey{Collation::Binary, 0, false, true}};
  std::ranges::stable_sort(keys, [&](const OwnedRow& a, const OwnedRow& b) {
    return ops::order::compare_rows(a, b, order) == std::weak_ordering::less;
  });
  return keys;
}

// Builds one point key per seek from its equality values alone; lower and upper bounds are not
// read, so it fits only seeks that have none.
Result<std::vector<OwnedRow>> index_key_list(const sql::AccessPath::SeekUnion& seeks, const IndexKeys& index,
                                             const sql::TableInfo& table, tree::PagedTree* tree,
                                             physical::LowerContext& context) {
  std::vector<OwnedRow> keys;
  std::set<std::vector<std::uint8_t>> seen;
  for (const sql::IndexSeek& seek : seeks.seeks) {
    OwnedRow key;
    bool null = false;
    for (std::size_t i = 0; i < seek.equal.size(); ++i) {
      QV_TRY(OwnedDatum v, key_value(seek.equal[i], i, at_listed_position(seek.raw_positions, i), index, table, context));
      null = null || v.kind() == DatumKind::Null;
      key.push_back(std::move(v));
    }
    if (null) continue;  // matches nothing
    // Keys the index cannot tell apart are one key: its key bytes when the tree is known.
    std::vector<std::uint8_t> identity;
    if (tree) {
      const std::vector<Datum> borrowed = tree::datum::borrow_row(key);
      const ByteVec bytes = tree->encode_key(borrowed);
      identity.assign(bytes.begin(), bytes.end());
    } else {
      // Without a tree the identity ignores collation, so 'A' and 'a' remain two keys even under a
      // case-insensitive index.
      identity = dedupe_key(key);
    }
    if (seen.insert(std::move(identity)).second) keys.push_back(std::move(key));
  }
  // The sort below takes its width from the first key, so an empty list has to leave here. All
  // keys are expected to have that same width.
  if (keys.empty()) return keys;
  const std::vector<SortKey> order = index_order(index, keys.front().size());
  std::ranges::stable_sort(keys, [&](const OwnedRow& a, const OwnedRow& b) {
    return ops::order::compare_rows(a, b, order) == std::weak_ordering::less;
  });
  return keys;
}

// Keeps the seeks in their given order unless they came from an IN list, whose ranges are sorted
// by start. Overlapping ranges are not merged, so an entry that two of them cover is reached
// twice.
Result<std::vector<KeyRange>> range_union(const sql::AccessPath::SeekUnion& seeks, const IndexKeys& index,
                                          const sql::TableInfo& table, physical::LowerContext& context) {
  std::vector<KeyRange> ranges;
  for (const sql::IndexSeek& seek : seeks.seeks) {
    QV_TRY(KeyRange range, key_range(seek_values(seek), index, table, context));
    if (!range.empty) ranges.push_back(std::move(range));
  }
  // The sort width comes from the first range's start, so there must be a range and it must have
  // one.
  if (!seeks.from_in_list || ranges.empty() || !ranges.front().start) return ranges;
  const std::vector<SortKey> order = index_order(index, ranges.front().start->size());
  const OwnedRow none;  // an absent start: NULLs, which come first
  std::ranges::stable_sort(ranges, [&](const KeyRange& a, const KeyRange& b) {
    return ops::order::compare_rows(a.start ? *a.start : none, b.start ? *b.start : none, order) ==
           std::weak_ordering::less;
  });
  return ranges;
}

// When every seek fixes all key columns and has no bound, the seeks are points and can be
// deduplicated and sorted as keys. A single seek with a bound or a shorter prefix sends the whole
// list through the range path instead.
Result<std::vector<KeyRange>> seek_union_ranges(const sql::AccessPath::SeekUnion& seeks, const IndexKeys& index,
                                                const sql::TableInfo& table, tree::PagedTree* tree,
                                                std::size_t key_columns, physical::LowerContext& context) {
  const bool points = std::ranges::all_of(seeks.seeks, [&](const sql::IndexSeek& seek) {
    return !seek.lower && !seek.upper && seek.equal.size() == key_columns;
  });
  if (!points) return range_union(seeks, index, table, context);
  QV_TRY(std::vector<OwnedRow> keys, index_key_list(seeks, index, table, tree, context));
  std::vector<KeyRange> ranges;
  for (OwnedRow& key : keys) {
    KeyRange point;
    // Start and end are the same key, copied first and moved second; the other order would copy a
    // row already emptied. The inclusive flags and the empty flag keep the defaults of KeyRange.
    point.start = key;
    point.end = std::move(key);
    ranges.push_back(std::move(point));
  }
  return ranges;
}

// All or nothing: one arm of another kind, or one whose index cannot be used, makes the result
// nullopt, and what earlier arms gathered is discarded. Arms are collected independently, so a row
// that satisfies two of them can be named twice.
Result<std::optional<SeekUnionSource>> or_union(const sql::AccessPath::MultiIndexOr& arms, const sql::TableInfo& table,
                                                TreeCatalog& catalog, physical::LowerContext& context) {
  using None = std::optional<SeekUnionSource>;
  SeekUnionSource out;
  auto rowid_point = [&](const sql::BoundExpr& value) -> Result<void> {
    QV_TRY(Value v, constant::evaluate(value, context.catalog, *context.params, Affinity::Integer));
    // A value that names no row id, such as NULL or 2.5, adds no point; its arm simply matches
    // nothing.
    if (const std::optional<std::int64_t> id = rowid_key(v)) out.points.push_back(*id);
    return {};
  };
  for (const sql::AccessPath& arm : arms.arms) {
    if (const auto* eq = arm.as<sql::AccessPath::RowidEq>()) {
      QV_TRY_VOID(rowid_point(eq->value));
      continue;
    }
    if (const auto* in = arm.as<sql::AccessPath::RowidIn>()) {
      for (const sql::BoundExpr& value : in->values) QV_TRY_VOID(rowid_point(value));
      continue;
    }
    std::uint64_t root = 0;
    if (const auto* index = arm.as<sql::AccessPath::Index>()) root = index->index_root;
    else if (const auto* seeks = arm.as<sql::AccessPath::SeekUnion>()) root = seeks->index_root;
    else return None();
    tree::PagedTree* index_tree = catalog.tree(root);
    std::shared_ptr<const TreeLayout> layout = catalog.layout(root);
    // The arms are combined through row ids, so the table must have them, and the arm must use a
    // separate index whose tree and layout can both be found.
    if (table.without_rowid || root == table.root || !index_tree || !layout) return None();
    if (const auto* index = arm.as<sql::AccessPath::Index>()) {
      const IndexKeys keys{index->key_columns, index->collations, index->descending, layout->classes};
      QV_TRY(KeyRange range, key_range(seek_values(*index), keys, table, context));
      if (!range.empty) out.ranges.push_back(IndexRange{index_tree, layout, std::move(range)});
      continue;
    }
    const auto& seeks = *arm.as<sql::AccessPath::SeekUnion>();
    const IndexKeys keys{seeks.key_columns, seeks.collations, seeks.descending, layout->classes};
    QV_TRY(std::vector<KeyRange> ranges,
           seek_union_ranges(seeks, keys, table, index_tree, layout->key_columns, context));
    // Each range carries its own tree and shares the layout, since different arms may read
    // different indexes.
    for (KeyRange& range : ranges) out.ranges.push_back(IndexRange{index_tree, layout, std::move(range)});
  }
  return std::optional<SeekUnionSource>(std::move(out));
}

}  // namespace qv::exec::joins
