// Sorted-run deletes and updates: the longest prefix of a run of ascending
// keys that falls into one leaf is handled with one page change (and, for
// deletes, one log record); the caller comes back with the rest of the run
// and the leaf as a hint. Rows the run cannot change in place stop it, for
// the caller's single-row writes.

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pool/page.h"
#include "tree/errors.h"
#include "tree/image_tree.h"
#include "tree/leaf/gallop.h"
#include "tree/leaf/layout.h"
#include "tree/leaf/read.h"
#include "tree/mutate.h"
#include "tree/paged/extents.h"
#include "tree/removed_rows.h"
#include "tree/tree.h"
#include "tree/write/compact.h"
#include "tree/write/merge.h"
#include "tree/write/split.h"
#include "tree/write/tombstoned_values.h"

namespace qv::tree {
namespace {

constexpr double kRepackFill = 0.95;
constexpr double kRepackSplitFill = 0.5;

void tagged_key_into(std::span<const Datum> key, std::size_t key_columns, ByteVec& out) {
  for (std::size_t i = 0; i < key.size() && i < key_columns; ++i) key[i].encode_tagged(out);
}

ByteVec tagged_key(std::span<const Datum> key, std::size_t key_columns) {
  ByteVec out;
  tagged_key_into(key, key_columns, out);
  return out;
}

std::uint32_t slot_kind(Location::Kind kind) { return kind == Location::Kind::Delta ? kDeltaRow : kSortedRow; }

struct DeleteEntry {
  std::size_t run_index = 0;
  Location at;
};

// Finds the keys of an ascending run one after another, each search of the
// sorted rows starting past the row the last one found. The key's column
// readers are built once for the leaf; a leaf with delta rows is searched
// through them as well.
class ForwardLocator {
 public:
  static Result<ForwardLocator> over(const LeafRef& view, std::size_t key_columns) {
    ForwardLocator out(view, key_columns);
    if (view.delta_count() == 0) {
      QV_TRY(out.keys_, view.key_view());
      out.ints_ = IntKeys::over(view, key_columns, *out.keys_);
    }
    return out;
  }

  Result<Location> next(std::span<const Datum> key) {
    if (!keys_) return view_.locate_from(key, k_, k_, from_);
    const std::uint32_t start = std::min<std::uint32_t>(view_.rows(), from_.sorted);
    // The columns the leaf's gallop compares: as many as the probe and the leaf's key have.
    const std::size_t compared = std::min({k_, key.size(), keys_->key_columns});
    SearchResult at;
    if (ints_ && ints_->takes(key, compared)) {
      at = ints_->gallop(key, compared, start, view_.rows());
    } else {
      QV_TRY(at, view_.gallop(*keys_, key.first(std::min(k_, key.size())), start));
    }
    if (!at.found) return Location{Location::Kind::Absent, 0};
    if (view_.has_flag(leaf_flag::kTombstones)) {
      QV_TRY(bool dead, view_.is_tombstoned(at.index));
      if (dead) return Location{Location::Kind::Absent, 0};
    }
    from_.sorted = at.index + 1;
    return Location{Location::Kind::Sorted, at.index};
  }

 private:
  // The leading key columns whose every row holds an integer, read straight
  // from their slots (integers compare alike under every collation): a key
  // of integers is searched over them probing the rows the leaf's gallop
  // would, comparing plain integers.
  class IntKeys {
   public:
    static std::optional<IntKeys> over(const LeafRef& view, std::size_t key_columns, const KeyView& keys) {
      IntKeys out;
      const std::size_t most = std::min({key_columns, keys.key_columns, keys.fetched});
      for (std::size_t c = 0; c < most; ++c) {
        const MiniColumn& column = keys.columns[c];
        if (column.type() != PhysicalType::Int64 || !column.all_typed() || column.width() == 0) break;
        if (column.slot_bytes().size() < std::uint64_t{view.rows()} * column.width()) break;
        out.columns_[c] = Column{column.slot_bytes(), column.width(), column.base(), view.descending(c)};
        out.count_ = c + 1;
      }
      if (out.count_ == 0) return std::nullopt;
      return out;
    }

    // Whether the first n values of the key are integers these columns search.
    bool takes(std::span<const Datum> key, std::size_t n) const {
      if (n == 0 || n > count_ || key.size() < n) return false;
      for (std::size_t c = 0; c < n; ++c)
        if (!key[c].is_integer()) return false;
      return true;
    }

    SearchResult gallop(std::span<const Datum> key, std::size_t n, std::uint32_t start, std::uint32_t rows) const {
      if (n == 1 && !columns_[0].descending) {
        const std::int64_t probe = key[0].as_integer();
        return gallop_rows([&](std::uint32_t row) { return value(columns_[0], row) <=> probe; }, start, rows);
      }
      return gallop_rows([&](std::uint32_t row) { return compare(row, key, n); }, start, rows);
    }

   private:
    struct Column {
      ByteSpan slots;
      std::size_t width = 0;
      std::int64_t base = 0;
      bool descending = false;
    };
    IntKeys() = default;

    // The row's value in the column, for a row below the leaf's row count
    // (the slots hold every such row whole).
    static std::int64_t value(const Column& column, std::uint32_t row) {
      return layout::read_frame(column.base, column.slots.subspan(std::uint64_t{row} * column.width, column.width),
                                column.width);
    }

    // The stored key of the row against the key's first n integers.
    std::weak_ordering compare(std::uint32_t row, std::span<const Datum> key, std::size_t n) const {
      for (std::size_t c = 0; c < n; ++c) {
        const std::weak_ordering o = value(columns_[c], row) <=> key[c].as_integer();
        if (o != 0) return columns_[c].descending ? 0 <=> o : o;
      }
      return std::weak_ordering::equivalent;
    }

    std::array<Column, 4> columns_{};
    std::size_t count_ = 0;
  };

  ForwardLocator(const LeafRef& view, std::size_t key_columns) : view_(view), k_(key_columns) {}

  LeafRef view_;
  std::size_t k_;
  std::optional<KeyView> keys_;
  std::optional<IntKeys> ints_;
  LocateHint from_;
};

// Reads whole rows out of a leaf without out-of-line values, the sorted
// rows' column readers built once for the leaf.
class PageRowReader {
 public:
  static Result<PageRowReader> over(const LeafRef& view) {
    PageRowReader out(view);
    out.columns_.reserve(view.columns());
    for (std::size_t c = 0; c < view.columns(); ++c) {
      QV_TRY(MiniColumn column, view.column(c));
      out.columns_.push_back(column);
    }
    return out;
  }

  // The row's values into `out`, borrowing from the page.
  Result<void> values(Location at, std::vector<Datum>& out) const {
    out.clear();
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      QV_TRY(Datum d, value(at, c));
      out.push_back(d);
    }
    return {};
  }

 private:
  explicit PageRowReader(const LeafRef& view) : view_(view) {}

  Result<Datum> value(Location at, std::size_t c) const {
    if (at.kind == Location::Kind::Sorted) return columns_[c].value(at.index);
    if (at.kind == Location::Kind::Delta) return view_.delta_value(at.index, c);
    return fail(err::corrupt("a row that was read could not be deleted"));
  }

  LeafRef view_;
  std::vector<MiniColumn> columns_;
};

// A change of one row; its earlier row is the matching row of the leaf's
// earlier rows, which keep each changed row's key and values in the order
// queued.
struct QueuedChange {
  std::size_t run_index = 0;
  Location at;
  std::size_t column = 0;
  OwnedDatum value;
  bool in_place = false;
};

// The per-leaf delete: the number of run keys consumed.
Result<std::size_t> delete_in_leaf(PagedTree& tree, pool::Database& db, TreeLog& log,
                                   std::span<const std::vector<Datum>> run, std::uint64_t leaf,
                                   std::optional<std::uint64_t>& hint, const DeleteCallback& callback,
                                   bool want_values) {
  pool::Pool& pool = db.pool();
  const std::size_t k = tree.key_columns();
  // Each removed row is encoded once, while the page is held: the callback
  // reads it back and its undo keeps the bytes, one entry for the leaf.
  const bool keep = log.is_logging() || want_values;
  std::vector<DeleteEntry> batch;
  RemovedRows removed;
  // The rows of a leaf take about a page or two encoded.
  if (keep) removed.reserve(2 * tree.page_size(), std::min<std::size_t>(run.size(), 256));
  std::vector<pool::ExtentRef> freed;
  bool any_sorted = false;
  bool extents = false;
  // Whether a sorted row can be tombstoned: a leaf without a bitmap must have
  // room to take one. The check only reads; nothing is stamped before the
  // record exists.
  bool room = true;
  {
    QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
    QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
    const LeafRef view = tree.ordered(parsed);
    extents = view.has_flag(leaf_flag::kExtents);
    std::optional<PageRowReader> reader;
    if (keep && !extents) {
      QV_TRY(reader, PageRowReader::over(view));
    }
    QV_TRY(ForwardLocator locator, ForwardLocator::over(view, k));
    std::optional<Location> previous;
    std::vector<Datum> values;  // a removed row's, borrowed from the page
    for (std::size_t i = 0; i < run.size(); ++i) {
      QV_TRY(Location at, locator.next(run[i]));
      if (at.kind == Location::Kind::Absent || (previous && *previous == at)) break;
      previous = at;
      if (keep && extents) {
        QV_TRY(std::optional<OwnedRow> old, tree.read_row_at(pool, view, at.kind, at.index));
        if (!old) return fail(err::corrupt("a row that was read could not be deleted"));
        removed.add_row(run[i], datum::borrow_row(*old));
      } else if (reader) {
        QV_TRY_VOID(reader->values(at, values));
        removed.add_row(run[i], values);
      }
      if (at.kind == Location::Kind::Delta && extents) {
        for (std::size_t c = 0; c < view.columns(); ++c) {
          QV_TRY(std::optional<pool::ExtentRef> ref, view.delta_extent_at(at.index, c));
          if (ref) freed.push_back(*ref);
        }
      }
      any_sorted = any_sorted || at.kind == Location::Kind::Sorted;
      batch.push_back(DeleteEntry{i, at});
    }
    if (any_sorted && !view.has_flag(leaf_flag::kTombstones)) {
      QV_TRY(room, mutate::has_room_for_a_tombstone_in(parsed));
    }
  }
  if (batch.empty()) return 0;

  if (!room) {
    QV_TRY(std::optional<OwnedRow> gone, tree.delete_near(db, log, run[0], hint));
    if (want_values && gone) {
      QV_TRY_VOID(callback(datum::borrow_row(*gone)));
    } else {
      QV_TRY_VOID(callback({}));
    }
    return 1;
  }

  std::vector<Datum> borrowed;
  for (std::size_t b = 0; b < batch.size(); ++b) {
    if (want_values) {
      QV_TRY_VOID(removed.row_values(b, borrowed));
      QV_TRY_VOID(callback(borrowed));
    } else {
      QV_TRY_VOID(callback({}));
    }
  }
  if (log.is_logging()) {
    log.expect_undo(batch.size());
    QV_TRY_VOID(log.undo_removed(tree.tree_id(), removed));
  }

  std::uint64_t lsn = 0;
  if (batch.size() == 1) {
    QV_TRY(lsn, log.log_body(wal::DeleteRow{tree.tree_id(), leaf, tagged_key(run[batch[0].run_index], k)}));
  } else {
    ByteVec keys;
    ByteVec one;
    const auto count = static_cast<std::uint32_t>(batch.size());
    for (int b = 0; b < 4; ++b) keys.push_back(static_cast<std::uint8_t>(count >> (8 * b)));
    // The removed rows hold each key encoded already when the key is no wider than the tree's.
    const bool encoded = removed.size() == batch.size();
    for (std::size_t b = 0; b < batch.size(); ++b) {
      const std::span<const Datum> key = run[batch[b].run_index];
      if (encoded && key.size() <= k) {
        wal::record::put_bytes(keys, removed.key(b));
        continue;
      }
      one.clear();
      tagged_key_into(key, k, one);
      wal::record::put_bytes(keys, one);
    }
    QV_TRY(lsn, log.log_body(wal::DeleteRows{tree.tree_id(), leaf, keys}));
  }
  // A leaf without values out of line is left as the change wrote it, so
  // whether it wants compacting is read from the change's bytes.
  std::optional<bool> wants;
  QV_TRY_VOID(pool.modify_page(leaf, lsn, [&](MutByteSpan bytes) -> Result<void> {
    QV_TRY(LeafMut mut, LeafMut::make(bytes));
    // The sorted rows are marked together, the leaf's shape read once.
    std::vector<std::uint32_t> sorted;
    std::vector<std::uint32_t> deltas;
    sorted.reserve(batch.size());
    for (const DeleteEntry& e : batch) {
      if (e.at.kind == Location::Kind::Sorted) {
        sorted.push_back(e.at.index);
      } else if (e.at.kind == Location::Kind::Delta) {
        deltas.push_back(e.at.index);
      } else {
        return fail(err::corrupt("a row that was read could not be deleted"));
      }
    }
    if (!sorted.empty()) {
      QV_TRY(bool marked, mut.set_tombstones(sorted));
      if (!marked) return fail(err::corrupt("a leaf lost the room for its tombstones"));
    }
    if (!deltas.empty()) QV_TRY_VOID(mut.remove_deltas(deltas));
    if (!extents) {
      QV_TRY(LeafRef now, LeafRef::parse(ByteSpan(bytes.data(), bytes.size())));
      QV_TRY(wants, now.wants_compaction());
    }
    return {};
  }));
  for (const pool::ExtentRef& ref : freed) QV_TRY_VOID(paged::free_extent(db, log, ref));
  // As a single-row delete does: tombstoned rows do not keep their values'
  // pages (only a leaf with values out of line has any).
  if (any_sorted && extents) QV_TRY_VOID(give_back_tombstoned_values(tree, db, log, leaf));
  tree_detail::bump(tree.counters_mut().deletes, batch.size());
  tree.add_rows(-static_cast<std::int64_t>(std::min<std::size_t>(batch.size(), INT64_MAX)));

  if (!wants.has_value()) {
    QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
    QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
    QV_TRY(wants, parsed.wants_compaction());
  }
  if (*wants) {
    QV_TRY(WriteDescent d, tree.descend_for_write(pool, tree.encode_key(run[0])));
    QV_TRY_VOID(merge_with_right(tree, db, log, d.leaf, d.path));
  }
  return batch.size();
}

// Applies every queued change to the live rows of the leaf as it was and
// packs them afresh; false when they fit neither one page nor a split.
Result<bool> repack_leaf(PagedTree& tree, pool::Database& db, TreeLog& log,
                         std::span<const std::vector<Datum>> run, std::uint64_t leaf, ByteSpan before,
                         std::span<const QueuedChange> queue, const RemovedRows& earlier, std::size_t changed) {
  QV_TRY(LeafRef parsed, LeafRef::parse(before));
  const LeafRef view = tree.ordered(parsed);
  QV_TRY(LiveOrder order, view.live_order_decoding(view.columns()));
  const std::vector<LivePos> positions = order.order();
  QV_TRY(LiveRows live, std::move(order).materialise());
  OwnedRowSet set;
  set.rows.reserve(live.size());
  for (std::size_t r = 0; r < live.size(); ++r) {
    OwnedRow row;
    row.reserve(live.columns);
    for (std::size_t c = 0; c < live.columns; ++c) row.push_back(OwnedDatum::from_datum(live.datums[r * live.columns + c]));
    set.rows.push_back(std::move(row));
    set.refs.emplace_back();
  }
  for (const QueuedChange& change : queue) {
    const LivePos want{slot_kind(change.at.kind), change.at.index};
    auto it = std::find(positions.begin(), positions.end(), want);
    if (it == positions.end()) return fail(err::corrupt("an update run changed a row the leaf does not hold"));
    OwnedRow& row = set.rows[static_cast<std::size_t>(it - positions.begin())];
    if (change.column >= row.size()) return fail(err::corrupt("an update run changed a row the leaf does not hold"));
    row[change.column] = change.value;
  }
  QV_TRY(LeafBuilder builder, tree.leaf_builder());
  OwnedRowList rows(set.rows);
  PackTiming timing;
  QV_TRY(std::optional<ByteVec> image, builder.pack_all_rows_timed(rows, timing, kRepackFill));
  tree_detail::add_time(tree.counters_mut().fitting_time, timing.fitting);
  tree_detail::add_time(tree.counters_mut().encoding_time, timing.encoding);
  if (queue.front().run_index >= run.size()) return fail(err::corrupt("a repack names a key the run was not given"));

  std::optional<WriteDescent> descent;
  if (!image) {
    const std::size_t n = set.rows.size();
    if (n < 2) return false;
    QV_TRY(std::size_t at, split_point(builder, rows, n, kRepackSplitFill));
    if (builder.fit(rows, at, true, 1.0) < n - at) return false;
    QV_TRY(descent, tree.descend_for_write(db.pool(), tree.encode_key(run[queue.front().run_index])));
  }
  if (log.is_logging()) {
    for (const QueuedChange& change : queue)
      if (change.run_index >= run.size()) return fail(err::corrupt("a change names a key the run was not given"));
    if (earlier.size() != queue.size()) return fail(err::corrupt("an update run lost the earlier rows it changed"));
    log.expect_undo(queue.size());
    QV_TRY_VOID(log.undo_removed(tree.tree_id(), earlier));
  }
  if (image) {
    QV_TRY_VOID(replace_leaf_image(tree, db.pool(), log, leaf, *image, view, before));
    tree_detail::bump(tree.counters_mut().in_place_updates, changed);
    return true;
  }
  QV_TRY_VOID(split_row_set(tree, db, log, leaf, kRepackSplitFill, descent->path, set, false));
  return true;
}

// The per-leaf update; progress is reported in the state. The rows are read
// from the page as it was and handed to the callback borrowed from it; each
// changed row's key and earlier values are kept in one buffer, whose undo is
// registered as one entry for the leaf.
Result<void> update_in_leaf(PagedTree& tree, pool::Database& db, TreeLog& log,
                            std::span<const std::vector<Datum>> run, std::uint64_t leaf,
                            const UpdateCallback& callback, UpdateState& state) {
  pool::Pool& pool = db.pool();
  const std::size_t k = tree.key_columns();
  const bool keep = log.is_logging();
  std::vector<QueuedChange> queue;
  RemovedRows earlier;            // the changed rows as they were, in the queue's order
  std::optional<ByteVec> copy;    // the page with the in-place changes
  std::optional<SlotWriter> writer;  // over the copy
  std::optional<ByteVec> before;  // the page as it was, once a repack started
  std::size_t consumed_at_repack = 0;
  std::size_t changed_at_repack = 0;
  std::optional<OwnedRow> first_repacked;
  {
    QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
    QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
    const LeafRef view = tree.ordered(parsed);
    const bool extents = view.has_flag(leaf_flag::kExtents);
    // The rows are read from the page as it was: the in-place changes go to
    // the copy, and no row of the run is changed twice.
    std::optional<PageRowReader> reader;
    if (!extents) {
      QV_TRY(reader, PageRowReader::over(view));
    }
    if (keep) earlier.reserve(2 * tree.page_size(), std::min<std::size_t>(run.size(), 256));
    queue.reserve(std::min<std::size_t>(run.size(), 256));
    QV_TRY(ForwardLocator locator, ForwardLocator::over(view, k));
    std::vector<Datum> old;
    std::optional<OwnedRow> read_whole;  // a row with values out of line, read through its extents
    for (std::size_t i = 0; i < run.size(); ++i) {
      QV_TRY(Location at, locator.next(run[i]));
      if (at.kind == Location::Kind::Absent) break;
      if (reader) {
        QV_TRY_VOID(reader->values(at, old));
      } else {
        QV_TRY(read_whole, tree.read_row_at(pool, view, at.kind, at.index));
        if (!read_whole) break;
        old = datum::borrow_row(*read_whole);
      }
      QV_TRY(RunChange change, callback(old));
      if (change.kind == RunChange::Kind::Skip) {
        ++state.consumed;
        continue;
      }
      if (change.kind == RunChange::Kind::Unchanged) {
        ++state.consumed;
        ++state.changed;
        continue;
      }
      if (change.kind == RunChange::Kind::Rewrite || change.column < k) {
        state.stopped = datum::own_row(old);
        break;
      }
      QueuedChange queued{i, at, change.column, std::move(change.value), false};
      if (!before && at.kind == Location::Kind::Sorted) {
        if (!copy) {
          copy.emplace(guard.bytes().begin(), guard.bytes().end());
          QV_TRY(writer, SlotWriter::over(*copy));
        }
        // A value the slot refuses leaves the copy untouched.
        QV_TRY(bool applied, writer->update_slot(queued.column, at.index, queued.value.view()));
        if (applied) {
          queued.in_place = true;
          if (keep) earlier.add_row(run[i], old);
          queue.push_back(std::move(queued));
          ++state.consumed;
          ++state.changed;
          continue;
        }
      }
      if (!before && extents) {
        state.stopped = datum::own_row(old);
        break;
      }
      if (!before) {
        before.emplace(guard.bytes().begin(), guard.bytes().end());
        consumed_at_repack = state.consumed;
        changed_at_repack = state.changed;
        first_repacked = datum::own_row(old);
      }
      if (keep) earlier.add_row(run[i], old);
      queue.push_back(std::move(queued));
      ++state.consumed;
      ++state.changed;
    }
  }

  if (before) {
    QV_TRY(bool done, repack_leaf(tree, db, log, run, leaf, *before, queue, earlier, state.changed));
    if (done) return {};
    // The rows fit neither one page nor a split: the run stops at the first
    // repacked row, which the caller writes itself; the changes before it
    // (the queue's in-place prefix) still go in place.
    const auto in_place = static_cast<std::size_t>(
        std::ranges::find_if(queue, [](const QueuedChange& c) { return !c.in_place; }) - queue.begin());
    queue.resize(in_place);
    if (keep) {
      RemovedRows kept;
      std::vector<Datum> key;
      std::vector<Datum> row;
      for (std::size_t r = 0; r < in_place; ++r) {
        QV_TRY_VOID(decode_tagged_values(earlier.key(r), key));
        QV_TRY_VOID(earlier.row_values(r, row));
        kept.add_row(key, row);
      }
      earlier = std::move(kept);
    }
    state.consumed = consumed_at_repack;
    state.changed = changed_at_repack;
    state.stopped = std::move(first_repacked);
  }
  if (queue.empty()) return {};

  for (const QueuedChange& change : queue)
    if (change.run_index >= run.size()) return fail(err::corrupt("a slot names a key the run was not given"));
  if (keep) {
    if (earlier.size() != queue.size()) return fail(err::corrupt("an update run lost the earlier rows it changed"));
    log.expect_undo(queue.size());
    QV_TRY_VOID(log.undo_removed(tree.tree_id(), earlier));
  }
  std::uint64_t lsn = 0;
  ByteVec key;
  ByteVec value;
  for (std::size_t r = 0; r < queue.size(); ++r) {
    const QueuedChange& change = queue[r];
    // The earlier rows hold each key encoded already when the key is no wider than the tree's.
    const std::span<const Datum> run_key = run[change.run_index];
    ByteSpan encoded_key;
    if (keep && run_key.size() <= k) {
      encoded_key = earlier.key(r);
    } else {
      key.clear();
      tagged_key_into(run_key, k, key);
      encoded_key = key;
    }
    value.clear();
    change.value.view().encode_tagged(value);
    QV_TRY(lsn, log.log_body(wal::UpdateInPlace{tree.tree_id(), leaf, static_cast<std::uint32_t>(change.column),
                                                encoded_key, value}));
  }
  if (copy->size() != tree.page_size()) return fail(err::corrupt("a leaf changed size during an update"));
  QV_TRY_VOID(mutate::replace_image_in(pool, leaf, lsn, *copy));
  tree_detail::bump(tree.counters_mut().in_place_updates, queue.size());
  return {};
}

}  // namespace

Result<std::size_t> PagedTree::delete_sorted(pool::Database& db, TreeLog& log,
                                             std::span<const std::vector<Datum>> run,
                                             std::optional<std::uint64_t>& hint, const DeleteCallback& callback,
                                             bool want_values) {
  if (run.empty()) return 0;
  pool::Pool& pool = db.pool();
  if (hint && is_own_leaf(pool, *hint)) {
    QV_TRY(std::size_t n, delete_in_leaf(*this, db, log, run, *hint, hint, callback, want_values));
    if (n != 0) return n;
  }
  QV_TRY(WriteDescent d, descend_for_write(pool, encode_key(run[0])));
  hint = d.leaf;
  QV_TRY(std::size_t n, delete_in_leaf(*this, db, log, run, d.leaf, hint, callback, want_values));
  return std::max<std::size_t>(n, 1);
}

Result<void> PagedTree::update_sorted(pool::Database& db, TreeLog& log, std::span<const std::vector<Datum>> run,
                                      std::optional<std::uint64_t>& hint, const UpdateCallback& callback,
                                      UpdateState& state) {
  state = UpdateState{};
  if (run.empty()) return {};
  pool::Pool& pool = db.pool();
  auto progress = [&] { return state.consumed > 0 || state.stopped.has_value(); };
  if (hint && is_own_leaf(pool, *hint)) {
    QV_TRY_VOID(update_in_leaf(*this, db, log, run, *hint, callback, state));
    if (progress()) return {};
  }
  QV_TRY(WriteDescent d, descend_for_write(pool, encode_key(run[0])));
  hint = d.leaf;
  QV_TRY_VOID(update_in_leaf(*this, db, log, run, d.leaf, callback, state));
  if (!progress()) state.consumed = 1;
  return {};
}

}  // namespace qv::tree
