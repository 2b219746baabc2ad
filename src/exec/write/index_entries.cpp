#include "exec/write/index_entries.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "exec/write/held_budget.h"
#include "tree/datum.h"
#include "tree/keyenc.h"
#include "tree/tree.h"
#include "tree/write/leaf_batch.h"

namespace qv::exec::dml::entries {
namespace {

// The first value of each key, every one an integer.
std::vector<std::int64_t> first_integers(const std::vector<std::vector<OwnedDatum>>& keys) {
  std::vector<std::int64_t> values;
  values.reserve(keys.size());
  for (const auto& k : keys) values.push_back(k[0].view().as_integer());
  return values;
}

// A key's values borrowed as datums: in place for a key of a few columns,
// so that writing an index entry allocates nothing for it.
class BorrowedKey {
 public:
  explicit BorrowedKey(std::span<const OwnedDatum> key) {
    if (key.size() <= inline_.size()) {
      for (std::size_t i = 0; i < key.size(); ++i) inline_[i] = key[i].view();
      datums_ = std::span<const tree::Datum>(inline_.data(), key.size());
    } else {
      heap_ = tree::datum::borrow_row(key);
      datums_ = heap_;
    }
  }
  BorrowedKey(const BorrowedKey&) = delete;
  BorrowedKey& operator=(const BorrowedKey&) = delete;
  std::span<const tree::Datum> datums() const { return datums_; }

 private:
  std::array<tree::Datum, 8> inline_{};
  std::vector<tree::Datum> heap_;
  std::span<const tree::Datum> datums_;
};

void rising_unique(std::vector<std::int64_t>& values) {
  std::ranges::sort(values);
  auto last = std::ranges::unique(values);
  values.erase(last.begin(), last.end());
}

// Keys of integers only, each of the same width, in the tree's order: the
// places of the keys kept, and every key's values (a descending column's
// turned, see integer_order), key after key in their given order.
struct IntegerKeys {
  std::vector<std::size_t> order;
  std::vector<std::int64_t> values;
  std::size_t width = 0;
  std::vector<std::uint8_t> turned;  // by column: 1 when turned
};

// tree_order for keys of integers only, each of the same width, with no
// bytes made: the tagged encoding orders an integer column by its value (a
// descending column the other way), column after column, and the integer
// form orders a key of one integer by it, ascending. None as soon as a key
// holds anything else, or a width the form does not order so.
template <class KeyAt>
Result<std::optional<IntegerKeys>> integer_order(const tree::PagedTree& tree, std::size_t count, const KeyAt& key_at) {
  using Order = std::optional<IntegerKeys>;
  const bool integer_form = tree.key_form() == tree::KeyEncoding::Integer;
  std::vector<Datum> datums;
  std::vector<std::int64_t> values;
  std::size_t width = 0;
  for (std::size_t i = 0; i < count; ++i) {
    QV_TRY_VOID(key_at(i, datums));
    if (i == 0) {
      width = datums.size();
      if (width == 0 || (integer_form && width != 1)) return Order();
      values.reserve(count * width);
    }
    if (datums.size() != width) return Order();
    for (const Datum& d : datums) {
      if (!d.is_integer()) return Order();
      values.push_back(d.as_integer());
    }
  }
  const std::span<const std::uint8_t> orders = integer_form ? std::span<const std::uint8_t>() : tree.key_order();
  // Each value turned so that rising order is the tree's: a descending
  // column's by ~x, which reverses the order of 64-bit integers.
  std::vector<std::uint8_t> turned(width, 0);
  for (std::size_t c = 0; c < width && c < orders.size(); ++c) {
    if (orders[c] != 1) continue;
    turned[c] = 1;
    for (std::size_t i = 0; i < count; ++i) values[i * width + c] = ~values[i * width + c];
  }
  // The first two columns sorted in place, the rest read where they are.
  struct Sortable {
    std::int64_t first = 0;
    std::int64_t second = 0;
    std::size_t index = 0;
  };
  std::vector<Sortable> order(count);
  for (std::size_t i = 0; i < count; ++i)
    order[i] = {values[i * width], width > 1 ? values[i * width + 1] : 0, i};
  // Below zero when key a orders before key b, zero when they are equal.
  auto compare = [&](const Sortable& a, const Sortable& b) {
    if (a.first != b.first) return a.first < b.first ? -1 : 1;
    if (a.second != b.second) return a.second < b.second ? -1 : 1;
    for (std::size_t c = 2; c < width; ++c) {
      const std::int64_t x = values[a.index * width + c], y = values[b.index * width + c];
      if (x != y) return x < y ? -1 : 1;
    }
    return 0;
  };
  std::ranges::sort(order, [&](const Sortable& a, const Sortable& b) {
    const int c = compare(a, b);
    return c != 0 ? c < 0 : a.index < b.index;
  });
  std::vector<std::size_t> out;
  out.reserve(count);
  const Sortable* previous = nullptr;
  for (const Sortable& s : order) {
    if (previous && compare(*previous, s) == 0) continue;
    previous = &s;
    out.push_back(s.index);
  }
  return Order(IntegerKeys{std::move(out), std::move(values), width, std::move(turned)});
}

// The places of `count` keys in the tree's order, each run of equal keys
// kept once (its first). `key_at(i, out)` puts key i's values in `out`. The
// tree's own encoding orders keys by their bytes: every key is encoded into
// one buffer, each named by its end there.
template <class KeyAt>
Result<std::vector<std::size_t>> tree_order(const tree::PagedTree& tree, std::size_t count, const KeyAt& key_at) {
  QV_TRY(std::optional<IntegerKeys> by_values, integer_order(tree, count, key_at));
  if (by_values) return std::move(by_values->order);
  ByteVec bytes;
  std::vector<std::size_t> ends;
  ends.reserve(count);
  std::vector<Datum> datums;
  for (std::size_t i = 0; i < count; ++i) {
    QV_TRY_VOID(key_at(i, datums));
    tree.key_form().encode_into(datums, tree.key_collations(), tree.key_order(), bytes);
    ends.push_back(bytes.size());
  }
  auto encoded = [&](std::size_t i) {
    const std::size_t from = i == 0 ? 0 : ends[i - 1];
    return ByteSpan(bytes.data() + from, ends[i] - from);
  };
  auto below = [&](std::size_t a, std::size_t b) {
    const ByteSpan x = encoded(a), y = encoded(b);
    const std::size_t common = std::min(x.size(), y.size());
    const int c = common == 0 ? 0 : std::memcmp(x.data(), y.data(), common);
    return c != 0 ? c < 0 : x.size() < y.size();
  };
  // Sorted by each key's first eight bytes, the whole bytes only where those
  // are equal, and equal keys in their given order.
  struct Sortable {
    std::uint64_t head = 0;
    std::size_t index = 0;
  };
  std::vector<Sortable> order(count);
  for (std::size_t i = 0; i < count; ++i) {
    const ByteSpan x = encoded(i);
    std::uint64_t head = 0;
    for (std::size_t b = 0; b < 8; ++b) head = head << 8 | (b < x.size() ? x[b] : 0);
    order[i] = {head, i};
  }
  std::ranges::sort(order, [&](const Sortable& a, const Sortable& b) {
    if (a.head != b.head) return a.head < b.head;
    if (below(a.index, b.index)) return true;
    if (below(b.index, a.index)) return false;
    return a.index < b.index;
  });
  std::vector<std::size_t> out;
  out.reserve(count);
  std::optional<std::size_t> previous;
  for (const Sortable& s : order) {
    if (previous && !below(*previous, s.index)) continue;  // sorted: not below means equal
    previous = s.index;
    out.push_back(s.index);
  }
  return out;
}

}  // namespace

namespace {

// The row slot the index's key column k reads; none for an expression or a
// column the layout does not hold.
std::optional<std::size_t> key_slot(const TreeLayout& layout, const IndexInfo& index, std::size_t k) {
  const std::optional<sql::ColumnNumber> column = index.columns[k].column;
  if (column && *column < layout.column_map.size() && layout.column_map[*column])
    return static_cast<std::size_t>(*layout.column_map[*column]);
  return std::nullopt;
}

}  // namespace

bool has_own_tree(const TableInfo& table, const IndexInfo& index) {
  return index.root != 0 && index.root != table.root;
}

std::vector<OwnedDatum> identity_of(const TableContext& context, const Row& row) {
  std::vector<OwnedDatum> out;
  for (std::uint64_t p : context.layout->identity) out.push_back(p < row.size() ? row[p] : OwnedDatum::null());
  return out;
}

Result<bool> belongs(const TableContext& context, std::size_t position, const Row& row) {
  return context.declarations->index_holds(*context.space, position, row);
}

Result<std::vector<OwnedDatum>> index_key(const TableContext& context, std::size_t position, const Row& row) {
  const IndexInfo& index = context.table->indexes[position];
  const TreeLayout& layout = *context.layout;
  std::vector<OwnedDatum> key;
  key.reserve(index.columns.size() + layout.identity.size());
  for (std::size_t k = 0; k < index.columns.size(); ++k) {
    QV_TRY(std::optional<OwnedDatum> computed, context.declarations->index_key(*context.space, position, k, row));
    if (computed) {
      key.push_back(std::move(*computed));
      continue;
    }
    const std::optional<std::size_t> slot = key_slot(layout, index, k);
    key.push_back(slot && *slot < row.size() ? row[*slot] : OwnedDatum::null());
  }
  for (std::uint64_t p : layout.identity) key.push_back(p < row.size() ? row[p] : OwnedDatum::null());
  return key;
}

Result<bool> entry_values(const TableContext& context, std::size_t position, std::span<const Datum> row,
                          std::vector<Datum>& entry, std::vector<OwnedDatum>& computed) {
  entry.clear();
  computed.clear();
  QV_TRY(bool holds, context.declarations->index_holds_values(*context.space, position, row));
  if (!holds) return false;
  const IndexInfo& index = context.table->indexes[position];
  const TreeLayout& layout = *context.layout;
  // Computed values stay where they were put while the entry borrows them.
  computed.reserve(index.columns.size());
  for (std::size_t k = 0; k < index.columns.size(); ++k) {
    QV_TRY(std::optional<OwnedDatum> value, context.declarations->index_key_values(*context.space, position, k, row));
    if (value) {
      computed.push_back(std::move(*value));
      entry.push_back(computed.back().view());
      continue;
    }
    const std::optional<std::size_t> slot = key_slot(layout, index, k);
    entry.push_back(slot && *slot < row.size() ? row[*slot] : Datum::null());
  }
  for (std::uint64_t p : layout.identity) entry.push_back(p < row.size() ? row[p] : Datum::null());
  return true;
}

Result<void> write_index_entry(WriteTarget& target, std::uint32_t root, std::span<const OwnedDatum> key, EntryWrite write) {
  const BorrowedKey borrowed(key);
  return write_index_entry(target, root, borrowed.datums(), write);
}

Result<void> write_index_entry(WriteTarget& target, std::uint32_t root, std::span<const Datum> datums, EntryWrite write) {
  QV_TRY(WriteParts parts, target.parts_for(root));
  tree::PagedTree* tree = parts.trees->get_mut(root);
  if (!tree) return {};
  if (write == EntryWrite::PutNew) return tree->put_new_key(*parts.database, *parts.log, datums);
  if (write == EntryWrite::Put) {
    QV_TRY(bool stored, tree->put(*parts.database, *parts.log, datums));
    (void)stored;
  } else {
    QV_TRY(std::optional<Row> old, tree->delete_key(*parts.database, *parts.log, datums));
    (void)old;
  }
  return {};
}

Result<std::optional<Row>> find_prefix(WriteTarget& target, std::uint32_t root, std::span<const OwnedDatum> prefix) {
  QV_TRY(WriteParts parts, target.parts_for(root));
  tree::PagedTree* tree = parts.trees->get_mut(root);
  if (!tree) return std::optional<Row>();
  const std::vector<Datum> datums = tree::datum::borrow_row(prefix);
  std::optional<Row> found;
  const tree::SpanBound bound{datums, true};
  QV_TRY_VOID(tree->visit_span(parts.database->pool(), bound, bound,
                               [&](const tree::LeafRef& leaf, std::uint32_t, std::uint32_t) -> Result<bool> {
                                 const tree::LeafRef ordered = tree->ordered(leaf);
                                 QV_TRY(std::vector<std::vector<Datum>> rows,
                                        ordered.live_between(datums, true, datums, true));
                                 if (rows.empty()) return true;
                                 Row row;
                                 for (const Datum& d : rows.front()) row.push_back(OwnedDatum::from_datum(d));
                                 found = std::move(row);
                                 return false;
                               }));
  return found;
}

Result<void> remove_row(const TableContext& context, const Row& row) {
  const TableInfo& table = *context.table;
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    if (!has_own_tree(table, table.indexes[i])) continue;
    QV_TRY(bool in, belongs(context, i, row));
    if (!in) continue;
    QV_TRY(std::vector<OwnedDatum> key, index_key(context, i, row));
    QV_TRY_VOID(write_index_entry(*context.target, table.indexes[i].root, key, EntryWrite::Remove));
  }
  QV_TRY(WriteParts parts, context.target->parts_for(table.root));
  tree::PagedTree* tree = parts.trees->get_mut(table.root);
  if (!tree) return fail(target::no_tree_error(table));
  const std::vector<OwnedDatum> key = target::key_of(*context.layout, row);
  const std::vector<Datum> datums = tree::datum::borrow_row(key);
  QV_TRY(std::optional<Row> old, tree->delete_key(*parts.database, *parts.log, datums));
  (void)old;
  if (context.target->captures(table.root)) context.target->capture({table.root, true, row});
  return {};
}

Result<std::vector<std::vector<OwnedDatum>>> sorted_keys(WriteTarget& target, std::uint32_t root,
                                                         std::vector<std::vector<OwnedDatum>> keys) {
  QV_TRY(WriteParts parts, target.parts_for(root));
  tree::PagedTree* tree = parts.trees->get_mut(root);
  if (!tree) return keys;
  const bool integers = tree->key_columns() == 1 && (tree->key_order().empty() || tree->key_order()[0] == 0) &&
                        std::ranges::all_of(keys, [](const auto& k) { return k.size() == 1 && k[0].view().is_integer(); });
  if (integers) {
    // Sorted as plain integers, then written back over the keys' own values.
    std::vector<std::int64_t> values = first_integers(keys);
    if (std::ranges::adjacent_find(values, std::ranges::greater_equal{}) == values.end()) return keys;  // strictly rising
    rising_unique(values);
    for (std::size_t i = 0; i < values.size(); ++i) keys[i][0] = OwnedDatum::integer(values[i]);
    keys.resize(values.size());
    return keys;
  }
  QV_TRY(const std::vector<std::size_t> order,
         tree_order(*tree, keys.size(), [&](std::size_t i, std::vector<Datum>& out) -> Result<void> {
           out.clear();
           for (const OwnedDatum& d : keys[i]) out.push_back(d.view());
           return {};
         }));
  std::vector<std::vector<OwnedDatum>> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(std::move(keys[i]));
  return out;
}

Result<HeldRun> held_run(WriteTarget& target, std::uint32_t root, const HeldKeys& keys) {
  HeldRun run;
  run.keys_ = &keys;
  QV_TRY(WriteParts parts, target.parts_for(root));
  const tree::PagedTree* tree = parts.trees->get(root);
  if (!tree) return run;
  const auto key_at = [&](std::size_t i, std::vector<Datum>& out) -> Result<void> { return keys.borrow(i, out); };
  QV_TRY(std::optional<IntegerKeys> integers, integer_order(*tree, keys.size(), key_at));
  if (integers) {
    run.order_ = std::move(integers->order);
    run.integers_ = std::move(integers->values);
    run.width_ = integers->width;
    run.turned_ = std::move(integers->turned);
    return run;
  }
  QV_TRY(run.order_, tree_order(*tree, keys.size(), key_at));
  return run;
}

Result<void> HeldRun::borrow(std::size_t at, std::vector<Datum>& out) const {
  const std::size_t key = order_[at];
  if (width_ == 0) return keys_->borrow(key, out);
  out.resize(width_);
  const std::int64_t* values = integers_.data() + key * width_;
  for (std::size_t c = 0; c < width_; ++c) out[c] = Datum::integer(turned_[c] != 0 ? ~values[c] : values[c]);
  return {};
}

void OrderedKeys::borrow(std::size_t i, std::vector<Datum>& out) const {
  out.clear();
  if (given_ && given_->integers()) {
    out.push_back(Datum::integer(given_->integer_keys()[i]));
  } else if (given_) {
    for (const OwnedDatum& d : given_->rows()[i]) out.push_back(d.view());
  } else if (integers_) {
    out.push_back(Datum::integer(owned_integers_[i]));
  } else {
    for (const OwnedDatum& d : owned_rows_[i]) out.push_back(d.view());
  }
}

void OrderedKeys::load(std::size_t i, Row& out) const {
  if (given_) {
    given_->load(i, out);
  } else if (integers_) {
    out.assign(1, OwnedDatum::integer(owned_integers_[i]));
  } else {
    out = owned_rows_[i];
  }
}

Row OrderedKeys::key(std::size_t i) const {
  Row out;
  load(i, out);
  return out;
}

Result<OrderedKeys> ordered_keys(WriteTarget& target, std::uint32_t root, const KeyList& keys, std::size_t key_columns) {
  OrderedKeys out;
  QV_TRY(WriteParts parts, target.parts_for(root));
  const tree::PagedTree* tree = parts.trees->get(root);
  const bool integer_key = tree && tree->key_columns() == 1 && key_columns == 1 &&
                           (tree->key_order().empty() || tree->key_order()[0] == 0);
  if (keys.integers()) {
    const std::vector<std::int64_t>& given = keys.integer_keys();
    if (integer_key) {
      if (std::ranges::adjacent_find(given, std::ranges::greater_equal{}) == given.end()) {
        out.given_ = &keys;
        return out;
      }
      out.integers_ = true;
      out.owned_integers_ = given;
      rising_unique(out.owned_integers_);
      return out;
    }
  } else {
    const std::vector<Row>& rows = keys.rows();
    bool rising = integer_key;
    for (std::size_t i = 0; i < rows.size() && rising; ++i) {
      rising = rows[i].size() == 1 && rows[i][0].view().is_integer() &&
               (i == 0 || rows[i - 1][0].view().as_integer() < rows[i][0].view().as_integer());
    }
    if (rising) {
      out.given_ = &keys;
      return out;
    }
    if (integer_key &&
        std::ranges::all_of(rows, [](const auto& k) { return !k.empty() && k[0].view().is_integer(); })) {
      out.integers_ = true;
      out.owned_integers_ = first_integers(rows);
      rising_unique(out.owned_integers_);
      return out;
    }
  }
  std::vector<std::vector<OwnedDatum>> truncated;
  truncated.reserve(keys.size());
  Row key;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys.load(i, key);
    if (key.size() > key_columns) key.resize(key_columns);
    truncated.push_back(std::move(key));
    key = {};
  }
  QV_TRY(out.owned_rows_, sorted_keys(target, root, std::move(truncated)));
  return out;
}

namespace {

// Removes the keys [0, count) of a sorted run, borrowing a bounded window of
// them at a time through `borrow`.
template <class Borrow>
Result<void> delete_run(WriteTarget& target, std::uint32_t root, std::size_t count, const Borrow& borrow,
                        const tree::DeleteCallback& callback, bool want_values, bool required,
                        const TableInfo& table, const LeafDone& after_leaf) {
  std::vector<std::vector<Datum>> run;
  std::size_t window_start = 0;  // the place of the borrowed window's first key
  std::optional<std::uint64_t> hint;
  std::size_t at = 0;
  while (at < count) {
    if (at >= window_start + run.size()) {
      window_start = at;
      run.resize(std::min(count - at, held::kWalkWindow));
      for (std::size_t i = 0; i < run.size(); ++i) QV_TRY_VOID(borrow(at + i, run[i]));
    }
    QV_TRY(WriteParts parts, target.parts_for(root));
    tree::PagedTree* tree = parts.trees->get_mut(root);
    if (!tree) {
      if (required) return fail(target::no_tree_error(table));
      return {};
    }
    QV_TRY(std::size_t consumed, tree->delete_sorted(*parts.database, *parts.log,
                                                     std::span(run).subspan(at - window_start), hint, callback,
                                                     want_values));
    at += std::max<std::size_t>(consumed, 1);
    if (after_leaf) QV_TRY_VOID(after_leaf());
  }
  return {};
}

}  // namespace

Result<void> delete_in_order(WriteTarget& target, std::uint32_t root, const HeldKeys& keys,
                             const tree::DeleteCallback& callback, bool want_values, bool required,
                             const TableInfo& table, const LeafDone& after_leaf) {
  QV_TRY(const HeldRun run, held_run(target, root, keys));
  const auto borrow = [&](std::size_t i, std::vector<Datum>& out) { return run.borrow(i, out); };
  return delete_run(target, root, run.size(), borrow, callback, want_values, required, table, after_leaf);
}

Result<void> delete_in_order(WriteTarget& target, std::uint32_t root, const OrderedKeys& keys,
                             const tree::DeleteCallback& callback, bool want_values, bool required,
                             const TableInfo& table, const LeafDone& after_leaf) {
  const auto borrow = [&](std::size_t i, std::vector<Datum>& out) -> Result<void> {
    keys.borrow(i, out);
    return {};
  };
  return delete_run(target, root, keys.size(), borrow, callback, want_values, required, table, after_leaf);
}

namespace {

// A leaf rebuilt for a handful of entries costs more than writing them one by
// one (a rebuild decodes and packs every row of the leaf). A run spread thinly
// over a large index, as a write-out of held entries under a small cache is,
// shows it in its first leaves: past them it goes entry by entry.
constexpr std::size_t kLeavesTried = 4;
constexpr std::size_t kEntriesWorthALeaf = 32;

// A run of held keys in the tree's order, borrowed a bounded window at a
// time: the window slides on once less than half of it is left, so that a
// leaf's entries are rarely cut at its end.
class HeldWindow {
 public:
  explicit HeldWindow(HeldRun run) : run_(std::move(run)) {}
  std::size_t size() const { return run_.size(); }
  // The keys from place `at` on (as many as the window holds).
  Result<std::span<const std::vector<Datum>>> from(std::size_t at) {
    const std::size_t left_in_window = at >= start_ && at <= start_ + window_.size() ? start_ + window_.size() - at : 0;
    if (left_in_window < std::min(run_.size() - at, held::kWalkWindow / 2)) {
      // The keys left in the window move to its front, decoded already.
      if (left_in_window > 0) {
        const auto first = window_.begin() + static_cast<std::ptrdiff_t>(at - start_);
        std::rotate(window_.begin(), first, first + static_cast<std::ptrdiff_t>(left_in_window));
      }
      start_ = at;
      window_.resize(std::min(run_.size() - at, held::kWalkWindow));
      for (std::size_t i = left_in_window; i < window_.size(); ++i) QV_TRY_VOID(run_.borrow(at + i, window_[i]));
    }
    return std::span<const std::vector<Datum>>(window_).subspan(at - start_);
  }

 private:
  HeldRun run_;
  std::vector<std::vector<Datum>> window_;
  std::size_t start_ = 0;
};

}  // namespace

Result<void> change_in_order(WriteTarget& target, std::uint32_t root, const HeldKeys& removed, const HeldKeys& put) {
  QV_TRY(HeldRun out_order, held_run(target, root, removed));
  QV_TRY(HeldRun in_order, held_run(target, root, put));
  HeldWindow out_run(std::move(out_order));
  HeldWindow in_run(std::move(in_order));
  std::size_t out_at = 0, in_at = 0;
  std::size_t leaves = 0, batched = 0;
  bool one_by_one = false;
  while (out_at < out_run.size() || in_at < in_run.size()) {
    QV_TRY(WriteParts parts, target.parts_for(root));
    tree::PagedTree* tree = parts.trees->get_mut(root);
    if (!tree) return {};
    QV_TRY(const std::span<const std::vector<Datum>> out_rest, out_run.from(out_at));
    QV_TRY(const std::span<const std::vector<Datum>> in_rest, in_run.from(in_at));
    if (!one_by_one) {
      QV_TRY(tree::LeafBatchProgress step, tree::change_entries_in_leaf(*tree, *parts.database, *parts.log,
                                                                        out_rest, in_rest));
      if (step.removed != 0 || step.put != 0) {
        out_at += step.removed;
        in_at += step.put;
        batched += step.removed + step.put;
        one_by_one = ++leaves == kLeavesTried && batched < kLeavesTried * kEntriesWorthALeaf;
        continue;
      }
    }
    // The leaf took neither run, or the run is thin: the smaller entry is
    // written by itself (a removal before an equal put).
    if (!out_rest.empty() && (in_rest.empty() || !tree::key_before(*tree, in_rest.front(), out_rest.front()))) {
      QV_TRY(std::optional<tree::OwnedRow> old, tree->delete_key(*parts.database, *parts.log, out_rest.front()));
      (void)old;
      ++out_at;
    } else {
      QV_TRY(bool stored, tree->put(*parts.database, *parts.log, in_rest.front()));
      (void)stored;
      ++in_at;
    }
  }
  return {};
}

void PendingEntries::remove(std::size_t index, std::size_t place, std::span<const Datum> key) {
  if (by_index_.size() <= index) by_index_.resize(index + 1);
  by_index_[index].removed.add(key, place);
}

void PendingEntries::put(std::size_t index, std::size_t place, std::span<const Datum> key) {
  if (by_index_.size() <= index) by_index_.resize(index + 1);
  by_index_[index].put.add(key, place);
}

void PendingEntries::drop_from(std::size_t place) {
  // Changes arrive in the order of their places, so those past it are a tail.
  auto drop_tail = [place](HeldKeys& changes) {
    while (!changes.empty() && changes.last_place() >= place) changes.pop_back();
  };
  for (Entries& entries : by_index_) {
    drop_tail(entries.removed);
    drop_tail(entries.put);
  }
}

bool PendingEntries::empty() const {
  return std::ranges::all_of(by_index_, [](const Entries& e) { return e.removed.empty() && e.put.empty(); });
}

std::uint64_t PendingEntries::held_bytes() const {
  std::uint64_t bytes = 0;
  for (const Entries& e : by_index_) bytes += e.removed.held_bytes() + e.put.held_bytes();
  return bytes;
}

Result<void> PendingEntries::write(const TableContext& context) {
  const TableInfo& table = *context.table;
  WriteTarget& target = *context.target;
  const std::vector<Entries> pending = std::exchange(by_index_, {});
  for (std::size_t i = 0; i < pending.size() && i < table.indexes.size(); ++i) {
    const std::uint32_t root = table.indexes[i].root;
    if (pending[i].removed.empty() && pending[i].put.empty()) continue;
    QV_TRY_VOID(change_in_order(target, root, pending[i].removed, pending[i].put));
  }
  return {};
}

}  // namespace qv::exec::dml::entries
