// Row writes from the outside: the put variants over the single-row write,
// the right-edge append hint, deletes by key with a page hint, and in-place
// updates of one non-key column.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/bytes.h"
#include "pool/page.h"
#include "tree/errors.h"
#include "tree/mutate.h"
#include "tree/paged/extents.h"
#include "tree/tree.h"
#include "tree/write/merge.h"
#include "tree/write/tombstoned_values.h"

namespace qv::tree {
namespace {

ByteVec tagged_key(std::span<const Datum> key, std::size_t key_columns) {
  ByteVec out;
  for (std::size_t i = 0; i < key.size() && i < key_columns; ++i) key[i].encode_tagged(out);
  return out;
}

// Whether a put stores one of the row's values out of line, on pages of its own.
bool has_out_of_line_value(std::span<const Datum> row, std::size_t key_columns, std::uint32_t page_size) {
  for (std::size_t c = key_columns; c < row.size(); ++c)
    if (row[c].has_bytes() && row[c].bytes().size() > page_size / 8) return true;
  return false;
}

// A little-endian u64 of the page header, read as one word.
std::uint64_t header_u64(ByteSpan page, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, page.data() + at, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Whether the hinted leaf's page is still the tree's last leaf as the hint
// saw it: a leaf of this tree with no right sibling, stamped as it was then.
// Read straight from the common page header, which every page holds whole.
bool still_last_leaf(ByteSpan page, std::uint64_t tree_id, std::uint64_t lsn) {
  namespace pp = pool::page;
  if (page.size() < pp::kHeaderSize) return false;
  return page[pp::kKindOffset] == static_cast<std::uint8_t>(pool::PageKind::Leaf) &&
         header_u64(page, pp::kTreeOffset) == tree_id && header_u64(page, pp::kRightOffset) == 0 &&
         header_u64(page, pp::kLsnOffset) == lsn;
}

struct Found {
  Location at;
  std::optional<OwnedRow> row;
  // For a sorted row: whether the leaf can mark it deleted in place.
  bool tombstone_room = false;
};

}  // namespace

Result<bool> PagedTree::put(pool::Database& db, TreeLog& log, std::span<const Datum> row) {
  QV_TRY(std::optional<OwnedRow> old, put_row(db, log, row, false, true, false));
  return old.has_value();
}

Result<std::optional<OwnedRow>> PagedTree::insert(pool::Database& db, TreeLog& log, std::span<const Datum> row) {
  return put_row(db, log, row, true, true, false);
}

Result<void> PagedTree::put_new_key(pool::Database& db, TreeLog& log, std::span<const Datum> row) {
  QV_TRY_VOID(put_row(db, log, row, false, true, true));
  return {};
}

Result<bool> PagedTree::put_absent(pool::Database& db, TreeLog& log, std::span<const Datum> row) {
  bool append = false;
  // The largest-key hint checked on the hinted leaf's page, which stays held
  // for the put to look in.
  std::optional<pool::PageGuard> hinted_page;
  if (!row.empty() && key_columns_ == 1 && row[0].is_integer() && largest_.valid) {
    if (Result<pool::PageGuard> guard = db.pool().fetch(largest_.leaf)) {
      if (!still_last_leaf(guard->bytes(), tree_id_, largest_.lsn)) {
        largest_.valid = false;
      } else if (row[0].as_integer() > static_cast<std::int64_t>(largest_.key)) {
        append = true;
        hinted_page.emplace(std::move(*guard));
      }
    }
  }
  // The hint's leaf, just checked as the last one, takes the key.
  if (append) {
    append_leaf_ = largest_.leaf;
    append_page_ = &*hinted_page;
  }
  // A value stored out of line would be written to its own pages before the
  // key is found present: the key is looked up first, so a refused put takes
  // no pages.
  if (!append && has_out_of_line_value(row, key_columns_, page_size())) {
    QV_TRY(bool present, contains(db.pool(), row.first(std::min(key_columns_, row.size()))));
    if (present) return false;
  }
  // A key past the tree's largest is new: no leaf is searched for it.
  Result<std::optional<OwnedRow>> put = put_row(db, log, row, false, false, append);
  append_leaf_.reset();
  append_page_ = nullptr;
  hinted_page.reset();
  if (!put) return fail(std::move(put).error());
  if (*put) return false;
  if (append && largest_.valid && !last_put_made_room_ && last_put_leaf_ == largest_.leaf && last_put_lsn_ != 0) {
    // A delta row went into the last leaf as it was: the leaf is still the
    // last, stamped with the put's number, and holds the new largest key.
    largest_.lsn = last_put_lsn_;
    largest_.key = static_cast<std::uint64_t>(row[0].as_integer());
  } else if (append && largest_.valid) {
    bool keep = false;
    if (Result<pool::PageGuard> guard = db.pool().fetch(largest_.leaf)) {
      ByteSpan page = guard->bytes();
      const std::uint64_t lsn = pool::page::lsn_of(page).value_or(0);
      keep = pool::page::kind_of(page).value_or(pool::PageKind::Unused) == pool::PageKind::Leaf &&
             pool::page::right_of(page).value_or(1) == 0 && lsn != 0;
      if (keep) {
        largest_.lsn = lsn;
        largest_.key = static_cast<std::uint64_t>(row[0].as_integer());
      }
    }
    largest_.valid = keep;
  }
  if (!largest_.valid && key_columns_ == 1 && row[0].is_integer() && last_put_leaf_)
    note_largest_if_last(db.pool(), *last_put_leaf_, row[0]);
  return true;
}

Result<std::optional<OwnedRow>> PagedTree::delete_key(pool::Database& db, TreeLog& log, std::span<const Datum> key) {
  std::optional<std::uint64_t> hint;
  return delete_near(db, log, key, hint);
}

Result<std::optional<OwnedRow>> PagedTree::delete_near(pool::Database& db, TreeLog& log, std::span<const Datum> key,
                                                       std::optional<std::uint64_t>& hint) {
  return delete_at(db, log, key, hint, false);
}

Result<std::optional<OwnedRow>> PagedTree::delete_at(pool::Database& db, TreeLog& log, std::span<const Datum> key,
                                                     std::optional<std::uint64_t>& hint, bool retried) {
  pool::Pool& pool = db.pool();
  const KeyBytes encoded = encode_key_small(key);
  auto look = [&](std::uint64_t leaf) -> Result<Found> {
    QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
    QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
    const LeafRef view = ordered(parsed);
    QV_TRY(Location at, view.locate_slot(key, key_columns_, key_columns_));
    Found f{at, std::nullopt};
    if (at.kind != Location::Kind::Absent) {
      QV_TRY(f.row, read_row_at(pool, view, at.kind, at.index));
    }
    if (at.kind == Location::Kind::Sorted) {
      QV_TRY(f.tombstone_room, mutate::has_room_for_a_tombstone_in(view));
    }
    return f;
  };
  std::uint64_t leaf = 0;
  std::optional<std::vector<std::uint64_t>> path;
  Found found;
  bool located = false;
  if (hint && is_own_leaf(pool, *hint)) {
    QV_TRY(found, look(*hint));
    if (found.at.kind != Location::Kind::Absent) {
      leaf = *hint;
      located = true;
    }
  }
  if (!located) {
    QV_TRY(WriteDescent d, descend_for_write(pool, encoded.bytes()));
    hint = d.leaf;
    leaf = d.leaf;
    path = std::move(d.path);
    QV_TRY(found, look(leaf));
    if (found.at.kind == Location::Kind::Absent) return std::optional<OwnedRow>();
  }
  hint = leaf;
  if (found.at.kind == Location::Kind::Sorted) {
    // The room was read with the row; nothing is stamped until the record exists.
    if (!found.tombstone_room) {
      if (!path) {
        QV_TRY(WriteDescent d, descend_for_write(pool, encoded.bytes()));
        path = std::move(d.path);
      }
      QV_TRY(bool made, make_room(db, log, leaf, *path, std::nullopt, 0));
      if (!made || retried) return fail(err::corrupt("a leaf has no room for a tombstone and cannot be split"));
      hint.reset();
      return delete_at(db, log, key, hint, true);
    }
  } else if (found.at.kind != Location::Kind::Delta) {
    return fail(err::corrupt("a row that was read could not be found to delete"));
  }
  if (log.is_logging()) QV_TRY_VOID(log.undo(tree_id_, key, found.row));
  QV_TRY(std::uint64_t lsn, log.log_body(wal::DeleteRow{tree_id_, leaf, tagged_key(key, key_columns_)}));
  std::vector<pool::ExtentRef> freed;
  if (found.at.kind == Location::Kind::Delta) {
    QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
    QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
    for (std::size_t c = 0; c < parsed.columns(); ++c) {
      QV_TRY(std::optional<pool::ExtentRef> ref, parsed.delta_extent_at(found.at.index, c));
      if (ref) freed.push_back(*ref);
    }
  }
  QV_TRY_VOID(pool.modify_page(leaf, lsn, [&](MutByteSpan bytes) -> Result<void> {
    QV_TRY(LeafMut mut, LeafMut::make(bytes));
    if (found.at.kind == Location::Kind::Sorted) {
      QV_TRY(bool marked, mut.set_tombstone(found.at.index));
      if (!marked) return fail(err::corrupt("a leaf has no room for a tombstone and cannot be split"));
      return {};
    }
    return mut.remove_delta(found.at.index);
  }));
  for (const pool::ExtentRef& ref : freed) QV_TRY_VOID(paged::free_extent(db, log, ref));
  if (found.at.kind == Location::Kind::Sorted) QV_TRY_VOID(give_back_tombstoned_values(*this, db, log, leaf));
  tree_detail::bump(counters_.deletes);
  add_rows(-1);
  if (!path) {
    bool wants = false;
    {
      QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
      QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
      QV_TRY(wants, parsed.wants_compaction());
    }
    if (!wants) return found.row;
    QV_TRY(WriteDescent d, descend_for_write(pool, encoded.bytes()));
    path = std::move(d.path);
  }
  QV_TRY_VOID(merge_with_right(*this, db, log, leaf, *path));
  return found.row;
}

Result<bool> PagedTree::update_in_place(pool::Database& db, TreeLog& log, std::span<const Datum> key,
                                        std::size_t column, const Datum& value, const OwnedRow* old_row) {
  if (column < key_columns_) return false;
  pool::Pool& pool = db.pool();
  std::optional<std::pair<std::uint64_t, Location>> at;
  if (last_probed_ && is_own_leaf(pool, *last_probed_)) {
    QV_TRY(Location loc, locate(pool, *last_probed_, key));
    if (loc.kind == Location::Kind::Delta) return false;
    if (loc.kind == Location::Kind::Sorted) at.emplace(*last_probed_, loc);
  }
  if (!at) {
    QV_TRY(WriteDescent d, descend_for_write(pool, encode_key(key)));
    QV_TRY(Location loc, locate(pool, d.leaf, key));
    if (loc.kind != Location::Kind::Sorted) return false;
    at.emplace(d.leaf, loc);
  }
  const auto [leaf, loc] = *at;
  {
    QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
    QV_TRY(bool fits, mutate::would_update_slot(guard.bytes(), column, loc.index, value));
    if (!fits) return false;
  }
  if (log.is_logging()) {
    std::optional<OwnedRow> before;
    if (old_row != nullptr) {
      before = *old_row;
    } else {
      QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
      QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
      QV_TRY(before, read_row_at(pool, parsed, loc.kind, loc.index));
    }
    QV_TRY_VOID(log.undo(tree_id_, key, std::move(before)));
  }
  ByteVec encoded_value;
  value.encode_tagged(encoded_value);
  QV_TRY(std::uint64_t lsn, log.log_body(wal::UpdateInPlace{tree_id_, leaf, static_cast<std::uint32_t>(column),
                                                            tagged_key(key, key_columns_), encoded_value}));
  QV_TRY_VOID(mutate::update_slot_in(pool, leaf, lsn, column, loc.index, value));
  tree_detail::bump(counters_.in_place_updates);
  return true;
}

}  // namespace qv::tree
