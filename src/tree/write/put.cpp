// The single-row write: one whole row stored under its key as a delta row of
// its leaf, room made on demand, and the leaf's row set rewritten with the
// new row when making room did not help.

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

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

// The row as a delta row's payload: each value tagged, and a large non-key
// text or blob written out of line first, the payload holding its extent.
// The bytes are the caller's buffer, reused from write to write, so it
// holds a row's worth already after the first few writes.
struct Payload {
  ByteSpan bytes;
  bool has_extents = false;
  std::vector<pool::ExtentRef> written;
  RowRefs refs;
};

// Whether a row's value goes out of line: a non-key text or blob over an eighth of a page.
bool goes_out_of_line(const PagedTree& tree, std::size_t column, const Datum& d) {
  return column >= tree.key_columns() && d.has_bytes() && d.bytes().size() > tree.page_size() / 8;
}

Result<Payload> row_payload(const PagedTree& tree, pool::Database& db, TreeLog& log, std::span<const Datum> row,
                            ByteVec& out) {
  Payload p;
  out.clear();
  // A row of values all kept in line, the common one, is sized once and
  // written value by value into its room.
  std::size_t in_line = 0;
  bool all_in_line = true;
  for (std::size_t c = 0; c < row.size() && all_in_line; ++c) {
    all_in_line = !goes_out_of_line(tree, c, row[c]);
    in_line += row[c].tagged_size();
  }
  if (all_in_line) {
    out.resize(in_line);
    std::uint8_t* at = out.data();
    for (const Datum& d : row) at += d.write_tagged(at);
    p.bytes = out;
    return p;
  }
  for (std::size_t c = 0; c < row.size(); ++c) {
    const Datum& d = row[c];
    if (goes_out_of_line(tree, c, d)) {
      Result<pool::ExtentRef> ref = paged::write_extent(db, log, tree.tree_id(), d.bytes());
      if (!ref) return fail(std::move(ref).error());
      ref->kind = extent_kind_for(tree.layout()[c].type, d.kind());
      encode_extent_tagged(out, *ref);
      p.written.push_back(*ref);
      p.refs.emplace_back(c, *ref);
      p.has_extents = true;
    } else {
      d.encode_tagged(out);
    }
  }
  p.bytes = out;
  return p;
}

// The leaf the key belongs in. The leaf-range cache's answer is taken while
// its page is still a leaf of this tree with the same right neighbour (a
// split since would have changed it); otherwise a descent finds the leaf and
// the path that making room needs.
struct LeafChoice {
  std::uint64_t leaf = 0;
  std::optional<std::vector<std::uint64_t>> path;
  bool cached = false;
  // The cached leaf's page as it was checked, handed on to the look in it.
  std::optional<pool::PageGuard> guard;
};

// The key's encoding, made on first use: a put into a hinted leaf that finds
// room there never needs it.
class LazyKey {
 public:
  LazyKey(PagedTree& tree, std::span<const Datum> key) : tree_(&tree), key_(key) {}
  ByteSpan bytes() {
    if (!encoded_) encoded_ = tree_->encode_key_small(key_);
    return encoded_->bytes();
  }

 private:
  PagedTree* tree_;
  std::span<const Datum> key_;
  std::optional<KeyBytes> encoded_;
};

// Filled into the caller's choice, empty as it comes, which every put
// makes: no choice is moved out of a result on the way.
Result<void> choose_leaf(PagedTree& tree, pool::Pool& pool, LazyKey& key, bool try_cache,
                         std::optional<std::uint64_t> hinted, pool::PageGuard* hinted_page, LeafChoice& choice) {
  // The leaf put_absent checked a moment ago as the last one, holding the
  // largest key, for a key above it (with its page when put_absent held it).
  if (try_cache && hinted) {
    choice.leaf = *hinted;
    choice.cached = true;
    if (hinted_page) choice.guard.emplace(std::move(*hinted_page));
    return {};
  }
  const ByteSpan encoded = key.bytes();
  if (try_cache) {
    if (const LeafRangeEntry* entry = tree.cached_range_for(encoded)) {
      const std::uint64_t leaf = entry->leaf;
      const std::uint64_t right = entry->right;
      Result<pool::PageGuard> guard = pool.fetch(leaf);
      if (guard && pool::page::kind_of(guard->bytes()).value_or(pool::PageKind::Unused) == pool::PageKind::Leaf &&
          pool::page::tree_of(guard->bytes()).value_or(tree.tree_id() + 1) == tree.tree_id() &&
          pool::page::right_of(guard->bytes()).value_or(UINT64_MAX) == right) {
        choice.leaf = leaf;
        choice.cached = true;
        choice.guard.emplace(std::move(*guard));
        return {};
      }
      tree.drop_cached_range(leaf);
    }
  }
  QV_TRY(WriteDescent d, tree.descend_for_write(pool, encoded));
  choice.leaf = d.leaf;
  choice.path = std::move(d.path);
  return {};
}

// A new key's place among the leaf's delta rows. Keys that rise through a
// leaf (an index on a column cycling through its values, rowids) go just
// after the row the last write placed there: when the key sorts above that
// row, the search gallops on from it instead of starting over.
// `after` is kNoRow when there is no such row.
constexpr std::uint32_t kNoRow = UINT32_MAX;

Result<SearchResult> delta_place(const LeafRef& view, std::span<const Datum> key, std::size_t k, std::uint32_t after) {
  if (after == kNoRow || !view.format2() || after >= view.delta_count() || key.size() < k)
    return view.delta_search_prefix(key, k);
  QV_TRY(std::weak_ordering o, view.compare_delta_key(after, key, k));
  if (o >= 0) return view.delta_search_prefix(key, k);
  return view.delta_search_from(key, k, after + 1);
}

// What the leaf holds for the key: where the row goes, whether a delta row
// and a tombstone still fit, and the row it replaces (its values only when
// the caller or the log wants them).
struct LeafLook {
  Location at;
  bool room = false;
  // For a new key: the room measured, which the write takes as it is.
  std::optional<MeasuredRoom> measured;
  std::optional<OwnedRow> old;
};

// Filled into the caller's look, empty as it comes, as choose_leaf fills its choice.
Result<void> look_in_leaf(const PagedTree& tree, pool::Pool& pool, LeafChoice& choice, std::span<const Datum> key,
                          bool new_key, bool keep_old, std::size_t payload_size, std::uint32_t after,
                          StageRecord& record, LeafLook& look) {
  const std::size_t k = key.size();
  const auto leaf_start = stages::clock_when(record.timed);
  std::optional<pool::PageGuard> held = std::move(choice.guard);
  choice.guard.reset();
  if (!held) {
    QV_TRY(pool::PageGuard fetched, pool.fetch(choice.leaf));
    held.emplace(std::move(fetched));
  }
  const pool::PageGuard guard = std::move(*held);
  held.reset();
  QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
  const LeafRef view = tree.ordered(parsed);
  record.durations[stage::kFetchLeaf] += stages::elapsed(leaf_start);
  if (new_key) {
    QV_TRY(SearchResult found, delta_place(view, key, k, after));
    look.at = Location{found.found ? Location::Kind::Delta : Location::Kind::Absent, found.index};
  } else {
    QV_TRY(look.at, view.locate_slot(key, k, k));
  }
  const auto room_start = stages::clock_when(record.timed);
  QV_TRY(std::optional<DeltaRoom> fits, mutate::room_for_row_and_tombstone_in(view, payload_size));
  look.room = fits.has_value();
  if (fits && look.at.kind == Location::Kind::Absent) {
    MeasuredRoom& measured = look.measured.emplace();
    measured.payload_length = payload_size;
    measured.new_start = fits->new_start;
    std::memcpy(measured.header.data(), guard.bytes().data(), measured.header.size());
    measured.view = parsed;
  }
  record.durations[7] += stages::elapsed(room_start);
  if (look.at.kind != Location::Kind::Absent) {
    if (keep_old) {
      QV_TRY(look.old, tree.read_row_at(pool, view, look.at.kind, look.at.index));
    } else {
      look.old = OwnedRow();
    }
  }
  record.durations[3] += stages::elapsed(leaf_start);
  return {};
}

// When making room did not help: the leaf's rows rewritten with the new row
// merged in, in place of a row of the same key.
Result<std::optional<OwnedRow>> rewrite_with_row(PagedTree& tree, pool::Database& db, TreeLog& log,
                                                 std::span<const Datum> row, std::span<const Datum> key,
                                                 RowRefs new_refs, std::optional<OwnedRow> old, bool want_old) {
  pool::Pool& pool = db.pool();
  const bool had_old = old.has_value();
  QV_TRY_VOID(register_undo(log, tree.tree_id(), key, old, want_old));
  const ByteVec ordered_key = tree.encode_key(key);
  QV_TRY(WriteDescent d, tree.descend_for_write(pool, ordered_key));
  QV_TRY(OwnedRowSet set, owned_rows_of_leaf(tree, pool, d.leaf));
  for (std::size_t i = 0; i < set.rows.size(); ++i) {
    const std::vector<Datum> view = datum::borrow_row(set.rows[i]);
    if (leaf::compare::compare_rows_under(view, key, key.size(), tree.key_collations(), tree.key_order()) == 0) {
      set.rows.erase(set.rows.begin() + static_cast<std::ptrdiff_t>(i));
      set.refs.erase(set.refs.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  OwnedRow owned;
  for (const Datum& v : row) owned.push_back(OwnedDatum::from_datum(v));
  set.rows.push_back(std::move(owned));
  set.refs.push_back(std::move(new_refs));
  order_row_set(tree, set);
  QV_TRY_VOID(rewrite_leaf(tree, db, log, d.leaf, d.path, std::move(set), false));
  tree_detail::bump(tree.counters_mut().writes);
  tree_detail::bump(tree.counters_mut().write_descents);
  if (!had_old) tree.add_rows(1);
  return old;
}

}  // namespace

Result<std::optional<OwnedRow>> PagedTree::put_row(pool::Database& db, TreeLog& log, std::span<const Datum> row,
                                                   bool want_old, bool replace, bool new_key) {
  StageRecord record;
  record.timed = stages::recording();
  const auto started = stages::clock_when(record.timed);
  reserve_ = new_key;
  const std::optional<std::uint64_t> previous_leaf = last_put_leaf_;
  const std::optional<std::uint32_t> previous_index = std::exchange(last_delta_index_, std::nullopt);
  last_put_leaf_.reset();
  last_put_lsn_ = 0;
  last_put_made_room_ = false;
  const std::optional<std::uint64_t> hinted = std::exchange(append_leaf_, std::nullopt);
  pool::PageGuard* hinted_page = std::exchange(append_page_, nullptr);
  const bool keep_old = want_old || log.is_logging();
  if (row.size() != layout_.size()) {
    return fail(err::misuse("a row of ", row.size(), " values does not fit a tree of ", layout_.size(), " columns"));
  }
  pool::Pool& pool = db.pool();
  const std::size_t k = std::min(key_columns_, row.size());
  const std::span<const Datum> key = row.first(k);
  LazyKey encoded(*this, key);

  const auto payload_start = stages::clock_when(record.timed);
  QV_TRY(Payload payload, row_payload(*this, db, log, row, row_scratch_));
  record.durations[stage::kPayload] = stages::elapsed(payload_start);

  // Two tries at a delta row: the second after room was made in the leaf.
  bool any_cached = false;
  std::optional<OwnedRow> old;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto find_start = stages::clock_when(record.timed);
    LeafChoice choice;
    QV_TRY_VOID(choose_leaf(*this, pool, encoded, attempt == 0, hinted, hinted_page, choice));
    hinted_page = nullptr;
    any_cached = any_cached || choice.cached;
    record.durations[stage::kFindLeaf] += stages::elapsed(find_start);

    const std::uint32_t after = previous_leaf == choice.leaf && previous_index ? *previous_index : kNoRow;
    LeafLook look;
    QV_TRY_VOID(look_in_leaf(*this, pool, choice, key, new_key, keep_old, payload.bytes.size(), after, record, look));
    old = std::move(look.old);
    if (!replace && old) {
      QV_TRY_VOID(free_all(db, log, payload.written));
      if (!want_old) old = OwnedRow();
      return old;
    }
    if (!look.room) {
      if (attempt == 0) {
        if (!choice.path) {
          QV_TRY(WriteDescent d, descend_for_write(pool, encoded.bytes()));
          choice.path = std::move(d.path);
        }
        const auto room_start = stages::clock_when(record.timed);
        QV_TRY(bool made, make_room(db, log, choice.leaf, *choice.path, key, payload.bytes.size()));
        record.durations[stage::kMakeRoom] += stages::elapsed(room_start);
        record.made_room = 1;
        last_put_made_room_ = true;
        if (made) continue;
      }
      break;
    }
    const auto undo_start = stages::clock_when(record.timed);
    const bool had_old = old.has_value();
    QV_TRY_VOID(register_undo(log, tree_id_, key, old, want_old));
    record.durations[9] = stages::elapsed(undo_start);
    const auto change_start = stages::clock_when(record.timed);
    QV_TRY(last_put_lsn_,
           write_delta_row(db, log, choice.leaf, look.at, key, payload.bytes, payload.has_extents, record,
                           look.measured));
    last_put_leaf_ = choice.leaf;
    if (look.at.kind == Location::Kind::Absent) last_delta_index_ = look.at.index;
    record.durations[10] = stages::elapsed(change_start);
    tree_detail::bump(counters_.writes);
    tree_detail::bump(any_cached ? counters_.cache_hits : counters_.write_descents);
    if (!had_old) add_rows(1);
    record.durations[stage::kWrite] = stages::elapsed(started);
    record.writes = 1;
    if (record.timed) stages::record(record);
    return old;
  }
  return rewrite_with_row(*this, db, log, row, key, std::move(payload.refs), std::move(old), want_old);
}

}  // namespace qv::tree
