// The write path's building blocks: the write descent with its key fences
// and the leaf-range cache, key location in a leaf, and a row written as a
// delta row of its leaf after its record.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

#include "pool/interior.h"
#include "pool/page.h"
#include "tree/errors.h"
#include "tree/mutate.h"
#include "tree/paged/extents.h"
#include "tree/tree.h"

namespace qv::tree {
namespace {

constexpr std::size_t kCacheEntries = 8;

// Whether key bytes a sort before b: bytewise, a prefix first.
bool below(ByteSpan a, ByteSpan b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}

Result<std::vector<pool::ExtentRef>> delta_extents(pool::Pool& pool, std::uint64_t leaf, std::uint32_t index) {
  std::vector<pool::ExtentRef> out;
  QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
  QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
  for (std::size_t c = 0; c < parsed.columns(); ++c) {
    QV_TRY(std::optional<pool::ExtentRef> ref, parsed.delta_extent_at(index, c));
    if (ref) out.push_back(*ref);
  }
  return out;
}

// Whether a new key's delta row may take the room a look measured, and the
// look's view of the page: the room was measured for a payload of this
// length, and the page holds the header the look read (else the write
// plans on the page as it is). The view stands for a parse of these bytes
// when it was parsed from them.
bool room_as_measured(ByteSpan page, const MeasuredRoom& room, std::size_t payload_length) {
  return room.payload_length == payload_length && page.size() >= room.header.size() &&
         std::memcmp(page.data(), room.header.data(), room.header.size()) == 0;
}
bool view_as_measured(ByteSpan page, const MeasuredRoom& room) {
  return room.view.page().data() == page.data() && room.view.page().size() == page.size();
}

}  // namespace

bool PagedTree::is_own_leaf(pool::Pool& pool, std::uint64_t page) const {
  Result<pool::PageGuard> guard = pool.fetch(page);
  if (!guard) return false;
  return pool::page::kind_of(guard->bytes()).value_or(pool::PageKind::Unused) == pool::PageKind::Leaf &&
         pool::page::tree_of(guard->bytes()).value_or(tree_id_ + 1) == tree_id_;
}

Result<Location> PagedTree::locate(pool::Pool& pool, std::uint64_t leaf, std::span<const Datum> key) const {
  QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
  QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
  return ordered(parsed).locate_slot(key, key_columns_, key_columns_);
}

Result<WriteDescent> PagedTree::descend_for_write(pool::Pool& pool, ByteSpan key) {
  WriteDescent out;
  out.path.reserve(shape_ ? shape_->height : 4);
  ByteVec low;
  ByteVec high;
  bool has_high = false;
  std::uint64_t page = root_;
  std::optional<std::uint64_t> right;
  // The next page's guard when the step to it already holds one: a
  // swizzled reference names its frame, a reference swizzled on the way
  // fetched the child.
  std::optional<pool::PageGuard> next;
  while (true) {
    pool::ChildLookup lookup;
    std::uint32_t frame = 0;
    {
      if (!next) {
        QV_TRY(pool::PageGuard fetched, pool.fetch(page));
        next.emplace(std::move(fetched));
      }
      const pool::PageGuard guard = std::move(*next);
      next.reset();
      QV_TRY(pool::PageKind kind, pool::page::kind_of(guard.bytes()));
      if (kind == pool::PageKind::Leaf) {
        if (Result<std::uint64_t> r = pool::page::right_of(guard.bytes())) right = *r;
        break;
      }
      QV_TRY(pool::InteriorRef ref, pool::InteriorRef::parse(guard.bytes()));
      QV_TRY(lookup, ref.child_for(key));
      frame = guard.frame();
      const std::size_t index = lookup.index;
      if (index > 0) {
        QV_TRY(ByteSpan k, ref.key(index - 1));
        low.assign(k.begin(), k.end());
      }
      if (index < ref.count()) {
        QV_TRY(ByteSpan k, ref.key(index));
        high.assign(k.begin(), k.end());
        has_high = true;
      }
    }
    out.path.push_back(page);
    if (out.path.size() > 64) return fail(err::corrupt("a descent walked more than 64 levels"));
    QV_TRY(page, pool.page_of_swip(lookup.swip));
    QV_TRY(pool::PageGuard child, fetch_child_of_lookup(pool, out.path.back(), frame, lookup, page));
    next.emplace(std::move(child));
  }
  out.leaf = page;
  if (right && !ranges_borrowed_) {
    LeafRangeEntry entry{std::move(low), has_high ? std::move(high) : ByteVec(), page, *right, has_high};
    auto same = std::find_if(ranges_.begin(), ranges_.end(), [&](const LeafRangeEntry& e) { return e.leaf == page; });
    if (same != ranges_.end()) {
      *same = std::move(entry);
    } else if (ranges_.size() < kCacheEntries) {
      ranges_.push_back(std::move(entry));
    } else {
      ranges_[ring_] = std::move(entry);
      ring_ = (ring_ + 1) % kCacheEntries;
    }
  }
  return out;
}

const LeafRangeEntry* PagedTree::cached_range_for(ByteSpan key) const {
  for (const LeafRangeEntry& e : ranges_) {
    if (below(key, e.low)) continue;
    if (e.has_high && !below(key, e.high)) continue;
    return &e;
  }
  return nullptr;
}

void PagedTree::note_leaf_split(std::uint64_t leaf) {
  if (counted_) tree_detail::bump(leaf_count_, 1);
  drop_cached_range(leaf);
}

void PagedTree::drop_cached_range(std::uint64_t leaf) {
  if (ranges_borrowed_) return;
  std::erase_if(ranges_, [&](const LeafRangeEntry& e) { return e.leaf == leaf; });
  if (ring_ >= ranges_.size() && !ranges_.empty()) ring_ %= ranges_.size();
  if (ranges_.empty()) ring_ = 0;
}

Result<std::uint64_t> PagedTree::write_delta_row(pool::Database& db, TreeLog& log, std::uint64_t leaf,
                                                 Location at, std::span<const Datum> key, ByteSpan payload,
                                                 bool has_extents, StageRecord& stage,
                                                 const std::optional<MeasuredRoom>& measured) {
  auto t0 = stages::clock_when(stage.timed);
  std::vector<pool::ExtentRef> replaced;
  if (at.kind == Location::Kind::Delta) {
    QV_TRY(replaced, delta_extents(db.pool(), leaf, at.index));
  }
  auto t1 = stages::clock_when(stage.timed);
  QV_TRY(std::uint64_t lsn, log.log_body(wal::InsertRow{tree_id_, leaf, payload}));
  auto t2 = stages::clock_when(stage.timed);
  Nanos planning = 0;
  Nanos inserting = 0;
  auto change = [&](MutByteSpan bytes) -> Result<void> {
    // A new key's page as its look measured it is not parsed again.
    const bool as_measured =
        at.kind == Location::Kind::Absent && measured && room_as_measured(bytes, *measured, payload.size());
    LeafRef parsed;
    auto open = [&]() -> Result<LeafMut> {
      if (as_measured && view_as_measured(bytes, *measured)) {
        parsed = measured->view;
        return LeafMut::over_view(bytes, parsed);
      }
      return LeafMut::make_viewed(bytes, parsed);
    };
    QV_TRY(LeafMut mut, open());
    std::size_t position = at.index;
    bool changed = true;
    if (at.kind == Location::Kind::Sorted) {
      QV_TRY(bool marked, mut.set_tombstone(at.index));
      if (!marked) return fail(err::corrupt("a leaf that had room lost it before the write"));
      QV_TRY(LeafRef view, mut.view());
      QV_TRY(Location again, ordered(view).locate_new_key_slot(key, key_columns_, key_columns_));
      position = again.index;
    } else if (at.kind == Location::Kind::Delta) {
      QV_TRY_VOID(mut.remove_delta(at.index));
    } else {
      changed = false;
    }
    auto p0 = stages::clock_when(stage.timed);
    // A new key's page is as parsed: its view is planned on, not read again,
    // and the room its look measured is taken while the page is as it was.
    std::optional<DeltaPlan> plan;
    if (!changed && as_measured) plan = mutate::plan_in_room(parsed, measured->new_start, position);
    if (!plan) {
      QV_TRY(plan, changed ? mut.plan_place(payload.size(), position)
                           : mut.plan_place_on(parsed, payload.size(), position));
    }
    planning = stages::elapsed(p0);
    if (!plan) return fail(err::corrupt("a leaf that had room lost it before the write"));
    auto p1 = stages::clock_when(stage.timed);
    QV_TRY_VOID(mut.apply_delta_of(*plan, payload));
    if (has_extents) QV_TRY_VOID(mutate::set_page_flag(bytes, leaf_flag::kExtents, true));
    inserting = stages::elapsed(p1);
    return {};
  };
  QV_TRY_VOID(db.pool().modify_page(leaf, lsn, change));
  auto t3 = stages::clock_when(stage.timed);
  auto between = [](const std::optional<stages::Instant>& a, const std::optional<stages::Instant>& b) -> Nanos {
    if (!a || !b || *b < *a) return 0;
    return static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(*b - *a).count());
  };
  stage.durations[11] = between(t0, t1);
  stage.durations[12] = between(t1, t2);
  stage.durations[13] = between(t2, t3);
  stage.durations[14] = planning;
  stage.durations[15] = inserting;
  for (const pool::ExtentRef& ref : replaced) QV_TRY_VOID(paged::free_extent(db, log, ref));
  return lsn;
}

}  // namespace qv::tree
