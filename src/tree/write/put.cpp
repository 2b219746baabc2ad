// The single-row write: one whole row stored under its key as a delta row of
// its leaf, room made on demand, and the leaf's row set rewritten with the
// new row when making room did not help.

#include "pool/page.h"
#include "tree/errors.h"
#include "tree/mutate.h"
#include "tree/paged/extents.h"
#include "tree/tree.h"
#include "tree/write/split.h"

namespace qv::tree {
namespace {

Result<void> free_all(pool::Database& db, TreeLog& log, std::span<const pool::ExtentRef> refs) {
  for (const pool::ExtentRef& ref : refs) QV_TRY_VOID(paged::free_extent(db, log, ref));
  return {};
}

// The undo of a write: the old row copied when the caller wants it back, else
// moved into the entry and reported as present with no values.
Result<void> register_undo(TreeLog& log, std::uint64_t tree, std::span<const Datum> key,
                           std::optional<OwnedRow>& old, bool want_old) {
  if (!log.is_logging()) return {};
  std::optional<OwnedRow> entry;
  if (old) {
    if (want_old) {
      entry = *old;
    } else {
      entry = std::move(*old);
      old = OwnedRow();
    }
  }
  return log.undo(tree, key, std::move(entry));
}

}  // namespace

Result<std::optional<OwnedRow>> PagedTree::put_row(pool::Database& db, TreeLog& log, std::span<const Datum> row,
                                                   bool want_old, bool replace, bool new_key) {
  StageRecord record;
  const auto started = stages::clock();
  reserve_ = new_key;
  const bool keep_old = want_old || log.is_logging();
  if (row.size() != layout_.size()) {
    return fail(err::misuse("a row of ", row.size(), " values does not fit a tree of ", layout_.size(), " columns"));
  }
  pool::Pool& pool = db.pool();
  const std::size_t k = std::min(key_columns_, row.size());
  const std::span<const Datum> key = row.first(k);
  const KeyBytes encoded = encode_key_small(key);

  // The payload, large non-key values moved out of line first.
  const auto payload_start = stages::clock();
  std::size_t size = 0;
  for (const Datum& d : row) size += d.tagged_size();
  ByteVec payload;
  payload.reserve(size);
  bool has_extents = false;
  std::vector<pool::ExtentRef> written;
  RowRefs new_refs;
  for (std::size_t c = 0; c < row.size(); ++c) {
    const Datum& d = row[c];
    if (c >= key_columns_ && d.has_bytes() && d.bytes().size() > page_size_ / 8) {
      Result<pool::ExtentRef> ref = paged::write_extent(db, log, tree_id_, d.bytes());
      if (!ref) return fail(std::move(ref).error());
      ref->kind = extent_kind_for(layout_[c].type, d.kind());
      encode_extent_tagged(payload, *ref);
      written.push_back(*ref);
      new_refs.emplace_back(c, *ref);
      has_extents = true;
    } else {
      d.encode_tagged(payload);
    }
  }
  record.durations[stage::kPayload] = stages::elapsed(payload_start);

  bool any_cached = false;
  std::optional<OwnedRow> old;
  bool rewrite = false;
  for (int attempt = 0; attempt < 2 && !rewrite; ++attempt) {
    const auto find_start = stages::clock();
    std::uint64_t leaf = 0;
    std::optional<std::vector<std::uint64_t>> path;
    bool cached = false;
    if (attempt == 0) {
      if (std::optional<LeafRangeEntry> entry = cached_range_for(encoded.bytes())) {
        Result<pool::PageGuard> guard = pool.fetch(entry->leaf);
        if (guard && pool::page::kind_of(guard->bytes()).value_or(pool::PageKind::Unused) == pool::PageKind::Leaf &&
            pool::page::tree_of(guard->bytes()).value_or(tree_id_ + 1) == tree_id_ &&
            pool::page::right_of(guard->bytes()).value_or(UINT64_MAX) == entry->right) {
          leaf = entry->leaf;
          cached = true;
        } else {
          drop_cached_range(entry->leaf);
        }
      }
    }
    if (!cached) {
      QV_TRY(WriteDescent d, descend_for_write(pool, encoded.bytes()));
      leaf = d.leaf;
      path = std::move(d.path);
    }
    any_cached = any_cached || cached;
    record.durations[stage::kFindLeaf] += stages::elapsed(find_start);

    Location at;
    bool room = false;
    {
      const auto leaf_start = stages::clock();
      QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
      QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
      const LeafRef view = ordered(parsed);
      record.durations[stage::kFetchLeaf] += stages::elapsed(leaf_start);
      if (new_key) {
        QV_TRY(SearchResult found, view.delta_search_prefix(key, k));
        at = Location{found.found ? Location::Kind::Delta : Location::Kind::Absent, found.index};
      } else {
        QV_TRY(at, view.locate_slot(key, k, k));
      }
      const auto room_start = stages::clock();
      QV_TRY(std::optional<DeltaRoom> fits, mutate::room_for_row_and_tombstone_in(view, payload.size()));
      room = fits.has_value();
      record.durations[7] += stages::elapsed(room_start);
      if (at.kind != Location::Kind::Absent) {
        if (keep_old) {
          QV_TRY(old, read_row_at(pool, view, at.kind, at.index));
        } else {
          old = OwnedRow();
        }
      } else {
        old.reset();
      }
      record.durations[3] += stages::elapsed(leaf_start);
    }
    if (!replace && old) {
      QV_TRY_VOID(free_all(db, log, written));
      if (!want_old) old = OwnedRow();
      return old;
    }
    if (!room) {
      if (attempt == 0) {
        if (!path) {
          QV_TRY(WriteDescent d, descend_for_write(pool, encoded.bytes()));
          path = std::move(d.path);
        }
        const auto room_start = stages::clock();
        QV_TRY(bool made, make_room(db, log, leaf, *path, key, payload.size()));
        record.durations[stage::kMakeRoom] += stages::elapsed(room_start);
        record.made_room = 1;
        if (made) continue;
      }
      rewrite = true;
      break;
    }
    const auto undo_start = stages::clock();
    const bool had_old = old.has_value();
    QV_TRY_VOID(register_undo(log, tree_id_, key, old, want_old));
    record.durations[9] = stages::elapsed(undo_start);
    const auto change_start = stages::clock();
    QV_TRY_VOID(write_delta_row(db, log, leaf, at, key, std::move(payload), has_extents, record));
    record.durations[10] = stages::elapsed(change_start);
    tree_detail::bump(counters_.writes);
    tree_detail::bump(any_cached ? counters_.cache_hits : counters_.write_descents);
    if (!had_old) add_rows(1);
    record.durations[stage::kWrite] = stages::elapsed(started);
    record.writes = 1;
    if (stages::recording()) stages::record(record);
    return old;
  }

  // Making room did not help: rewrite the leaf's rows with the new row merged in.
  const bool had_old = old.has_value();
  QV_TRY_VOID(register_undo(log, tree_id_, key, old, want_old));
  const ByteVec ordered_key = encode_key(key);
  QV_TRY(WriteDescent d, descend_for_write(pool, ordered_key));
  QV_TRY(OwnedRowSet set, owned_rows_of_leaf(*this, pool, d.leaf));
  for (std::size_t i = 0; i < set.rows.size(); ++i) {
    const std::vector<Datum> view = datum::borrow_row(set.rows[i]);
    if (leaf::compare::compare_rows_under(view, key, k, collations_, orders_) == 0) {
      set.rows.erase(set.rows.begin() + static_cast<std::ptrdiff_t>(i));
      set.refs.erase(set.refs.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  OwnedRow owned;
  for (const Datum& v : row) owned.push_back(OwnedDatum::from_datum(v));
  set.rows.push_back(std::move(owned));
  set.refs.push_back(std::move(new_refs));
  order_row_set(*this, set);
  QV_TRY_VOID(rewrite_leaf(*this, db, log, d.leaf, d.path, std::move(set), false));
  tree_detail::bump(counters_.writes);
  tree_detail::bump(counters_.write_descents);
  if (!had_old) add_rows(1);
  return old;
}

}  // namespace qv::tree
