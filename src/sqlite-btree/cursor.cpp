/*
 * Walks a B-tree with a stack of pinned pages, root first, each with the index it stands at.
 * first, last and the seeks build the stack from the root; next and previous pop finished pages
 * and descend into neighbouring children. On an interior page at_cell tells whether the walk is
 * inside the child at that index or on the cell itself, which is an entry only in index trees.
 * Reads go through current, which refuses a cursor that isn't Valid. Once a walk runs off either
 * end the state is AtEnd, and a new first, last or seek is needed.
 */
#include "sqlite-btree/cursor.h"

#include "sqlite-btree/errors.h"
#include "sqlite-btree/key_order.h"
#include "sqlite-btree/overflow.h"
#include "sqlite-btree/pager.h"

namespace qv::sqlite {

using btree::BTreePage;

Result<PathEntry> BTreeCursor::load(Pager& pager, std::uint32_t page) {
  QV_TRY(PagePin pin, pager.get_page(page));
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  QV_TRY(const btree::PageLayout* layout, pin.layout(usable));
  PathEntry e;
  // The version is read before the pin is moved into the entry. The entry keeps the pin alongside
  // the layout pointer it got from that pin.
  e.version = pin.version();
  e.pin = std::move(pin);
  e.layout = layout;
  e.page = page;
  return e;
}

std::vector<PathEntry> BTreeCursor::take_path_for_seek(Pager& pager) {
  std::vector<PathEntry> previous;
  // The old path is handed on only if it was built against this pager, no cached frame was
  // replaced since, and the pager is still reading or writing. Otherwise the seek starts with an
  // empty list and loads each page.
  const bool current = path_pager_ == &pager && path_replacements_ == pager.cache().replacements() &&
                       (pager.state() == PagerState::Reader || is_writer(pager.state()));
  if (current) previous = std::move(path_);
  reset();
  path_pager_ = &pager;
  path_replacements_ = pager.cache().replacements();
  return previous;
}

Result<PathEntry> BTreeCursor::load_at(Pager& pager, std::uint32_t page, std::size_t depth,
                                       std::vector<PathEntry>& previous) {
  if (depth < previous.size() && previous[depth].page == page && previous[depth].pin) {
    PathEntry e = std::move(previous[depth]);
    // The entry still holds the place of the last walk, so it is put back to the state load gives.
    e.index = 0;
    e.at_cell = false;
    return e;
  }
  // Once one level differs, the deeper entries belong to another branch. Clearing them drops their
  // pins and makes the rest of the descent load afresh.
  previous.clear();
  return load(pager, page);
}

Result<void> BTreeCursor::push_interior(PathEntry entry) {
  path_.push_back(std::move(entry));
  // The limit also ends a descent through damaged pages whose child pointers form a loop.
  if (path_.size() > kMaxDepth) return fail(corrupt("a B-tree path deeper than any legal tree"));
  return {};
}

// Positions run from 0 to cell_count; the last one is the child to the right of all cells. The
// page must be pushed before its child is asked for.
Result<std::uint32_t> BTreeCursor::child_of_top(std::uint32_t position) const {
  if (path_.empty()) return fail(corrupt("a child was asked for with no path"));
  const PathEntry& e = path_.back();
  return BTreePage(e.pin.bytes(), *e.layout).child_at(position);
}

// False for an empty leaf, which makes the callers step on to a neighbouring page.
bool BTreeCursor::top_on_cell() const {
  if (path_.empty()) return false;
  const PathEntry& e = path_.back();
  return e.at_cell && e.index < e.layout->cell_count;
}

Result<void> BTreeCursor::descend_first(Pager& pager, std::uint32_t page) {
  for (;;) {
    QV_TRY(PathEntry e, load(pager, page));
    if (e.layout->kind.leaf()) {
      // Set even on an empty leaf; top_on_cell checks the count as well.
      e.at_cell = true;
      path_.push_back(std::move(e));
      return {};
    }
    QV_TRY_VOID(push_interior(std::move(e)));
    QV_TRY(page, child_of_top(0));
  }
}

Result<void> BTreeCursor::descend_last(Pager& pager, std::uint32_t page) {
  for (;;) {
    QV_TRY(PathEntry e, load(pager, page));
    const std::uint32_t count = e.layout->cell_count;
    if (e.layout->kind.leaf()) {
      // The count is unsigned, so an empty leaf stays at 0 rather than wrapping round.
      e.index = count == 0 ? 0 : count - 1;
      e.at_cell = true;
      path_.push_back(std::move(e));
      return {};
    }
    // An interior index equal to the count stands for the right-most child.
    e.index = count;
    QV_TRY_VOID(push_interior(std::move(e)));
    QV_TRY(page, child_of_top(count));
  }
}

void BTreeCursor::reset() {
  path_.clear();
  state_ = CursorState::Unpositioned;
}

Result<bool> BTreeCursor::first(Pager& pager) {
  reset();
  QV_TRY_VOID(descend_first(pager, root_));
  // next does nothing unless the state is Valid, so it is set before the step that skips an empty
  // first leaf. An empty tree then ends as AtEnd with false.
  state_ = CursorState::Valid;
  if (top_on_cell()) return true;
  return next(pager);
}

Result<bool> BTreeCursor::last(Pager& pager) {
  reset();
  QV_TRY_VOID(descend_last(pager, root_));
  state_ = CursorState::Valid;
  if (top_on_cell()) return true;
  return previous(pager);
}

// In an index page with two cells the order is child 0, cell 0, child 1, cell 1, child 2. In a
// table the interior cells are passed over and only the children are visited.
Result<bool> BTreeCursor::next(Pager& pager) {
  if (state_ != CursorState::Valid) return false;
  for (;;) {
    if (path_.empty()) {
      state_ = CursorState::AtEnd;
      return false;
    }
    PathEntry& e = path_.back();
    const std::uint32_t count = e.layout->cell_count;
    if (e.layout->kind.leaf()) {
      if (e.at_cell && e.index + 1 < count) {
        ++e.index;
        return true;
      }
      path_.pop_back();
      continue;
    }
    // The child left of this cell is finished, so the cell itself is the next entry.
    if (!e.at_cell && e.index < count && is_index_) {
      e.at_cell = true;
      return true;
    }
    if (!e.at_cell && e.index >= count) {
      path_.pop_back();
      continue;
    }
    // An index cell was current, or a table child finished: on to the next child.
    e.at_cell = false;
    ++e.index;
    QV_TRY(const std::uint32_t child, child_of_top(e.index));
    // The descent pushes onto path_ and may move its entries, so the reference e must not be used
    // after this call. If the leaf reached is empty, the loop pops it and carries on.
    QV_TRY_VOID(descend_first(pager, child));
    if (top_on_cell()) return true;
  }
}

// Mirrors next. Running off the front also gives AtEnd.
Result<bool> BTreeCursor::previous(Pager& pager) {
  if (state_ != CursorState::Valid) return false;
  for (;;) {
    if (path_.empty()) {
      state_ = CursorState::AtEnd;
      return false;
    }
    PathEntry& e = path_.back();
    const std::uint32_t count = e.layout->cell_count;
    if (e.layout->kind.leaf()) {
      if (e.at_cell && e.index > 0 && count > 0) {
        // A seek can leave the index at the count, one past the last cell. With 5 cells, index 5
        // steps back to 4.
        e.index = std::min(e.index - 1, count - 1);
        return true;
      }
      path_.pop_back();
      continue;
    }
    // The entry before an interior cell is the last one in the child to its left, which has the
    // same index.
    if (e.at_cell) {
      e.at_cell = false;
      QV_TRY(const std::uint32_t child, child_of_top(e.index));
      QV_TRY_VOID(descend_last(pager, child));
      if (top_on_cell()) return true;
      continue;
    }
    if (e.index == 0) {
      path_.pop_back();
      continue;
    }
    // Coming up out of child i, the entry before it is cell i - 1.
    if (is_index_) {
      e.at_cell = true;
      --e.index;
      return true;
    }
    --e.index;
    QV_TRY(const std::uint32_t child, child_of_top(e.index));
    QV_TRY_VOID(descend_last(pager, child));
    if (top_on_cell()) return true;
  }
}

// Returns true only for an exact match. Otherwise the cursor is left on the next greater rowid, or
// with before on the next smaller; if there is none, it is AtEnd. In a leaf with 3, 7 and 9, a
// seek for 8 lands on 9, or on 7 with before.
Result<bool> BTreeCursor::seek_rowid(Pager& pager, std::int64_t rowid, bool before) {
  if (is_index_) return fail(corrupt("a rowid seek on an index B-tree"));
  std::vector<PathEntry> earlier = take_path_for_seek(pager);
  std::uint32_t page = root_;
  for (;;) {
    QV_TRY(PathEntry e, load_at(pager, page, path_.size(), earlier));
    if (e.layout->kind.index()) return fail(corrupt("a table cursor reached an index page"));
    const BTreePage view(e.pin.bytes(), *e.layout);
    std::uint32_t lo = 0;
    std::uint32_t hi = e.layout->cell_count;
    bool equal = false;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      QV_TRY(const std::int64_t r, view.cell_rowid(mid));
      if (r < rowid) {
        lo = mid + 1;
      } else {
        hi = mid;
        // Set each time hi moves, so at the end it describes the cell where the search stopped. If
        // hi hasn't moved, no cell is large enough and it stays false.
        equal = r == rowid;
      }
    }
    const std::uint32_t h = lo;
    const std::uint32_t count = e.layout->cell_count;
    if (e.layout->kind.interior()) {
      // An interior cell's rowid bounds the child to its left, so an equal rowid goes left too.
      // With cells 10 and 20, a seek for 10 takes child 0, 15 takes child 1 and 25 the right-most
      // child.
      e.index = h;
      QV_TRY_VOID(push_interior(std::move(e)));
      QV_TRY(page, child_of_top(h));
      continue;
    }
    e.index = h;
    e.at_cell = true;
    path_.push_back(std::move(e));
    state_ = CursorState::Valid;
    if (h < count) {
      if (equal) return true;
      if (before) QV_TRY_VOID(previous(pager));
      return false;
    }
    // The index is one past the leaf's last cell. previous steps back onto that cell, while next
    // leaves the leaf for the following one.
    if (before) {
      QV_TRY_VOID(previous(pager));
    } else {
      QV_TRY_VOID(next(pager));
    }
    return false;
  }
}

// Gives the order of the key relative to the cell. A payload held wholly on the page is compared
// in place; a spilled one is gathered in scratch_, which the next spilled comparison overwrites,
// so nothing may keep a view of it.
Result<std::weak_ordering> BTreeCursor::compare_key(Pager& pager, const BTreePage& page, std::uint32_t cell_index,
                                                    std::span<const Value> key) {
  QV_TRY(const btree::CellRef cell, page.cell(cell_index));
  ByteSpan payload = cell.local;
  const Limits limits = Limits::defaults();
  if (cell.spills) {
    QV_TRY_VOID(overflow::read_payload_into(pager, cell.local, cell.payload_size, cell.overflow_page, limits,
                                            scratch_));
    payload = scratch_;
  }
  QV_TRY(const RecordRef record, RecordRef::parse_with_limits(payload, pager.text_encoding(), limits));
  return key_order::compare_values_to_record(key, record, key_info_);
}

Result<bool> BTreeCursor::seek_index(Pager& pager, std::span<const Value> key, std::size_t count, bool before) {
  if (!is_index_) return fail(corrupt("an index seek on a table B-tree"));
  std::vector<PathEntry> earlier = take_path_for_seek(pager);
  // Only the first count values take part, so a seek can use a prefix of the index's columns.
  key = key.first(std::min(count, key.size()));
  bool found = false;
  std::uint32_t page = root_;
  for (;;) {
    QV_TRY(PathEntry e, load_at(pager, page, path_.size(), earlier));
    if (e.layout->kind.table()) return fail(corrupt("an index cursor reached a table page"));
    const BTreePage view(e.pin.bytes(), *e.layout);
    const std::uint32_t cells = e.layout->cell_count;
    std::uint32_t lo = 0;
    std::uint32_t hi = cells;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      QV_TRY(const std::weak_ordering key_vs_cell, compare_key(pager, view, mid, key));
      // Equal cells go left with before, so g ends at the first cell above the key; otherwise g is
      // the first cell not below it. For cells a, c, c, e and key c, g is 3 with before and 1
      // without.
      const bool cell_goes_left = before ? key_vs_cell >= 0 : key_vs_cell > 0;
      if (cell_goes_left) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    const std::uint32_t g = lo;
    // Entries of an index also live on interior pages, so each level is checked until a match is
    // found. The only candidate is the cell next to the split: g - 1 with before, else g.
    if (!found) {
      const bool has_candidate = before ? g > 0 : g < cells;
      if (has_candidate) {
        QV_TRY(const std::weak_ordering o, compare_key(pager, view, before ? g - 1 : g, key));
        found = o == 0;
      }
    }
    e.index = g;
    if (e.layout->kind.interior()) {
      QV_TRY_VOID(push_interior(std::move(e)));
      QV_TRY(page, child_of_top(g));
      continue;
    }
    e.at_cell = true;
    path_.push_back(std::move(e));
    state_ = CursorState::Valid;
    // With before the wanted entry is just left of g. If g is 0 it lies further up, on an interior
    // cell, and previous climbs to it.
    if (before) {
      QV_TRY_VOID(previous(pager));
    } else if (g == cells) {
      // Every cell of this leaf is below the key, so the first entry not below it is found by
      // climbing. This is also how a match on an interior cell becomes the current entry.
      QV_TRY_VOID(next(pager));
    }
    return found;
  }
}

Result<const PathEntry*> BTreeCursor::current() const {
  if (state_ != CursorState::Valid) return fail(corrupt("an unpositioned cursor was read"));
  if (path_.empty()) return fail(corrupt("a positioned cursor with no path"));
  const PathEntry& e = path_.back();
  // Covers an empty page as well, where index 0 already equals the count.
  if (e.index >= e.layout->cell_count) return fail(corrupt("a positioned cursor pointing past its page"));
  return &e;
}

Result<std::int64_t> BTreeCursor::rowid() const {
  QV_TRY(const PathEntry* e, current());
  return BTreePage(e->pin.bytes(), *e->layout).cell_rowid(e->index);
}

Result<void> BTreeCursor::payload_into(Pager& pager, const Limits& limits, ByteVec& out) const {
  QV_TRY(const PathEntry* e, current());
  QV_TRY(const btree::CellRef cell, BTreePage(e->pin.bytes(), *e->layout).cell(e->index));
  return overflow::read_payload_into(pager, cell.local, cell.payload_size, cell.overflow_page, limits, out);
}

Result<ByteVec> BTreeCursor::payload(Pager& pager, const Limits& limits) const {
  ByteVec out;
  QV_TRY_VOID(payload_into(pager, limits, out));
  return out;
}

Result<std::vector<Value>> BTreeCursor::record_values(Pager& pager, const Limits& limits) const {
  QV_TRY(const ByteVec bytes, payload(pager, limits));
  QV_TRY(const RecordRef record, RecordRef::parse_with_limits(bytes, pager.text_encoding(), limits));
  std::vector<Value> out;
  out.reserve(record.field_count());
  for (std::size_t i = 0; i < record.field_count(); ++i) {
    QV_TRY(Value v, record.value(i));
    // The values may point into bytes, which ends with this call, so each is made to own its data
    // before it is returned.
    QV_TRY(Value owned, std::move(v).into_owned());
    out.push_back(std::move(owned));
  }
  return out;
}

Result<SavedPosition> BTreeCursor::save_position(Pager& pager, const Limits& limits) const {
  SavedPosition saved;
  // An unpositioned cursor or one at its end is saved as None, which restore turns into a reset.
  if (state_ != CursorState::Valid) return saved;
  if (is_index_) {
    saved.kind = SavedPosition::Kind::Key;
    QV_TRY(saved.key, payload(pager, limits));
  } else {
    saved.kind = SavedPosition::Kind::Rowid;
    QV_TRY(saved.rowid, rowid());
  }
  return saved;
}

// True means the saved entry is still there. If it's gone, the cursor stands on the entry that
// follows it, or is AtEnd when none does, and the result is false; a caller must not step again
// without checking which happened.
Result<bool> BTreeCursor::restore(Pager& pager, const SavedPosition& saved, const Limits& limits) {
  switch (saved.kind) {
    case SavedPosition::Kind::None: reset(); return false;
    case SavedPosition::Kind::Rowid: return seek_rowid(pager, saved.rowid, false);
    case SavedPosition::Kind::Key: {
      QV_TRY(const RecordRef record, RecordRef::parse_with_limits(saved.key, pager.text_encoding(), limits));
      // These values may point into saved.key, which must stay unchanged until the seek returns.
      QV_TRY(const std::vector<Value> values, record.values());
      return seek_index(pager, values, values.size(), false);
    }
  }
  return false;
}

bool BTreeCursor::path_is_current(Pager& pager) const {
  for (const PathEntry& e : path_) {
    const auto version = pager.cache().version_of(e.page, pager.cache_tag());
    // A page no longer in the cache counts as changed, just like one with another version. An
    // empty path is current.
    if (!version || *version != e.version) return false;
  }
  return true;
}

// Steps and reads don't make this check themselves. To carry on after a write, save the position
// beforehand, ask here and restore if needed.
bool BTreeCursor::needs_restore(Pager& pager) const {
  return state_ == CursorState::Valid && !path_is_current(pager);
}

}  // namespace qv::sqlite
