/*
 * Hands out database pages and takes them back through the freelist, a chain of trunk pages that
 * starts at the header's freelist_head, where each trunk also lists leaf pages that are free.
 * allocate_page takes from the head trunk and grows the database when the list is empty,
 * allocate_exact searches the chain for one given page, and free_page adds to the head trunk or
 * makes the page a new head. The header's head and count, the trunk contents and the pointer map
 * describe the same state, so a change to one has to be matched in the others.
 */
#include "sqlite-btree/alloc.h"

#include <algorithm>
#include <string>

#include "sqlite-btree/errors.h"
#include "sqlite-btree/pager.h"
#include "sqlite-btree/ptrmap.h"

namespace qv::sqlite::alloc {
namespace {

using std::to_string;

struct Trunk {
  std::uint32_t next = 0;
  std::uint32_t leaves = 0;
  std::vector<std::uint32_t> entries;
};

std::uint32_t leaf_bound(std::uint32_t usable) { return std::max<std::uint32_t>(usable / 4, 8); }
// Filling stops earlier than reading refuses: with 4096 usable bytes free_page fills a trunk to
// 1016 leaves, while leaf_bound accepts 1024. Below 32 bytes the subtraction would wrap, hence the
// 0.
std::uint32_t fill_limit(std::uint32_t usable) { return usable < 32 ? 0 : usable / 4 - 8; }

// A trunk holds the next trunk's number at byte 0, the leaf count at byte 4 and the leaf numbers
// from byte 8, all 32 bits wide. They are copied out, so the result stays valid after the pin is
// gone and the page is edited.
Result<Trunk> read_trunk(Pager& pager, std::uint32_t page, bool check_bound) {
  QV_TRY(const PagePin pin, pager.get_page(page));
  const ByteSpan b = pin.bytes();
  Trunk t;
  QV_TRY(t.next, bytes::read_u32(b, 0));
  QV_TRY(t.leaves, bytes::read_u32(b, 4));
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  if (check_bound && t.leaves > leaf_bound(usable)) {
    return fail(corrupt("freelist trunk page " + to_string(page) + " claims " + to_string(t.leaves) + " leaves"));
  }
  t.entries.reserve(t.leaves);
  for (std::uint32_t i = 0; i < t.leaves; ++i) {
    QV_TRY(const std::uint32_t leaf, bytes::read_u32(b, 8 + 4ull * i));
    t.entries.push_back(leaf);
  }
  return t;
}

Result<void> set_leaf_count(Pager& pager, std::uint32_t trunk, std::uint32_t count) {
  return pager.edit_page(trunk, [&](MutByteSpan b) { return bytes::write_u32(b, 4, count); });
}

// The last step of an allocation, run once the page is off the freelist or the database has grown
// to hold it. No pointer-map entry is written here, and free_page refuses a page whose entry still
// says free, so the new owner has to set one.
Result<void> hand_out(Pager& pager, std::uint32_t page) {
  QV_TRY_VOID(pager.zero_page(page));
  pager.record_allocated(page);
  bump(pager.stats_mut().pages_allocated);
  return {};
}

DbError reserved_for_allocation(std::uint32_t page) {
  return corrupt("page " + to_string(page) + " is reserved by the file format and cannot be allocated");
}

Result<std::uint32_t> allocate_from_list(Pager& pager) {
  DatabaseHeader h = pager.header();
  const std::uint32_t trunk = h.freelist_head;
  if (trunk > pager.page_count()) {
    return fail(corrupt("the freelist head is page " + to_string(trunk) + " outside a " +
                        to_string(pager.page_count()) + "-page database"));
  }
  QV_TRY(const Trunk t, read_trunk(pager, trunk, true));
  std::uint32_t taken = 0;
  if (t.leaves > 0) {
    // Taking the last leaf means that lowering the count is enough to remove it; no other entry
    // has to move.
    taken = t.entries.back();
    if (taken == 0) return fail(corrupt("a freelist leaf of page zero"));
    if (taken > pager.page_count()) {
      return fail(corrupt("freelist trunk page " + to_string(trunk) + " lists page " + to_string(taken) +
                          " outside the database"));
    }
    QV_TRY_VOID(set_leaf_count(pager, trunk, t.leaves - 1));
  } else {
    // A trunk without leaves is itself the free page. Its successor must become the head before
    // hand_out zeroes the link stored in it.
    taken = trunk;
    h.freelist_head = t.next;
  }
  // allocate_page comes here only with a nonzero count, so this does not wrap.
  h.freelist_count -= 1;
  QV_TRY_VOID(pager.set_header(h));
  QV_TRY(const bool reserved, is_reserved(pager.header(), taken));
  if (reserved) return fail(reserved_for_allocation(taken));
  QV_TRY_VOID(hand_out(pager, taken));
  return taken;
}

Result<bool> skipped_when_growing(const Pager& pager, std::uint32_t page) {
  if (page == lock_byte_page(pager.page_size())) return true;
  if (!pager.header().has_pointer_map()) return false;
  return pager.header().is_pointer_map_page(page);
}

}  // namespace

Result<bool> is_reserved(const DatabaseHeader& header, std::uint32_t page) {
  if (page == 1 || page == lock_byte_page(header.page_size)) return true;
  if (!header.has_pointer_map()) return false;
  return header.is_pointer_map_page(page);
}

Result<std::uint32_t> allocate_page(Pager& pager) {
  QV_TRY_VOID(pager.reach_failpoint(FailPoint::Allocate));
  const DatabaseHeader& h = pager.header();
  if (h.freelist_count != 0 && h.freelist_head != 0) return allocate_from_list(pager);
  // Each page passed over uses up an attempt. The lock-byte page and a pointer-map page can be
  // neighbours, so a single skip is not always enough.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Widened to 64 bits so that a full 32-bit page count compares as too large and does not wrap
    // to page 0.
    const std::uint64_t next = std::uint64_t{pager.page_count()} + 1;
    if (next > pager.max_page_count()) {
      return fail(DbError::with_text(code::kFull, "database or disk is full: the page limit was reached"));
    }
    const auto page = static_cast<std::uint32_t>(next);
    // The count is raised even for a page that will be skipped; it stays in the database, zeroed,
    // and the next attempt continues after it.
    QV_TRY_VOID(pager.set_page_count(page));
    QV_TRY(const bool skipped, skipped_when_growing(pager, page));
    if (skipped) {
      QV_TRY_VOID(pager.zero_page(page));
      continue;
    }
    QV_TRY(const bool reserved, is_reserved(pager.header(), page));
    if (reserved) return fail(reserved_for_allocation(page));
    QV_TRY_VOID(hand_out(pager, page));
    return page;
  }
  return fail(corrupt("growing the database found no usable page"));
}

Result<void> allocate_exact(Pager& pager, std::uint32_t page) {
  QV_TRY_VOID(pager.reach_failpoint(FailPoint::Allocate));
  QV_TRY(const bool reserved, is_reserved(pager.header(), page));
  if (reserved) return fail(reserved_for_allocation(page));
  if (page > pager.page_count()) {
    while (pager.page_count() < page) {
      QV_TRY_VOID(pager.set_page_count(pager.page_count() + 1));
      QV_TRY_VOID(pager.zero_page(pager.page_count()));
    }
    return hand_out(pager, page);
  }
  DatabaseHeader h = pager.header();
  std::uint32_t predecessor = 0;  // 0: the header
  std::uint32_t trunk = h.freelist_head;
  std::uint64_t trunks = 0;
  // Points whatever led to the current trunk, either the header or the previous trunk, at another
  // page.
  const auto link_to = [&](std::uint32_t target) -> Result<void> {
    if (predecessor == 0) {
      DatabaseHeader updated = pager.header();
      updated.freelist_head = target;
      return pager.set_header(updated);
    }
    return pager.edit_page(predecessor, [&](MutByteSpan b) { return bytes::write_u32(b, 0, target); });
  };
  // Reads the header again because link_to may just have stored a new head, which the copy h taken
  // earlier would undo.
  const auto one_fewer = [&]() -> Result<void> {
    DatabaseHeader updated = pager.header();
    updated.freelist_count -= 1;
    return pager.set_header(updated);
  };
  while (trunk != 0) {
    // A chain cannot have more trunks than the database has pages, so going past that number means
    // it loops.
    if (++trunks > pager.page_count()) return fail(corrupt("a freelist chain longer than the database"));
    QV_TRY(const Trunk t, read_trunk(pager, trunk, true));
    const auto found = std::find(t.entries.begin(), t.entries.end(), page);
    if (found != t.entries.end()) {
      const auto slot = static_cast<std::uint32_t>(found - t.entries.begin());
      const std::uint32_t last = t.entries.back();
      QV_TRY_VOID(pager.edit_page(trunk, [&](MutByteSpan b) -> Result<void> {
        // The last leaf fills the gap and the count drops: removing 7 from {7, 9, 4} leaves {4,
        // 9}. If the page is the last leaf itself, this rewrites the same value.
        QV_TRY_VOID(bytes::write_u32(b, 8 + 4ull * slot, last));
        return bytes::write_u32(b, 4, t.leaves - 1);
      }));
      QV_TRY_VOID(one_fewer());
      return hand_out(pager, page);
    }
    if (trunk == page) {
      if (t.leaves == 0) {
        QV_TRY_VOID(link_to(t.next));
      } else {
        // The trunk's last leaf takes over its bytes and its place in the chain.
        const std::uint32_t heir = t.entries.back();
        if (heir == 0) return fail(corrupt("a freelist leaf of page zero"));
        if (heir > pager.page_count()) {
          return fail(corrupt("freelist trunk page " + to_string(trunk) + " lists page " + to_string(heir) +
                              " outside the database"));
        }
        // If trunk 5 lists {8, 9, 4} and its next trunk is 11, page 4 becomes a trunk that lists
        // {8, 9} with next trunk 11. It is filled before link_to makes the chain point at it.
        QV_TRY_VOID(pager.edit_page(heir, [&](MutByteSpan b) -> Result<void> {
          QV_TRY_VOID(bytes::write_u32(b, 0, t.next));
          QV_TRY_VOID(bytes::write_u32(b, 4, t.leaves - 1));
          for (std::uint32_t i = 0; i + 1 < t.leaves; ++i) QV_TRY_VOID(bytes::write_u32(b, 8 + 4ull * i, t.entries[i]));
          return {};
        }));
        QV_TRY_VOID(link_to(heir));
        QV_TRY_VOID(ptrmap::put(pager, heir, 0, ptrmap::kFreePage));
      }
      QV_TRY_VOID(one_fewer());
      return hand_out(pager, page);
    }
    predecessor = trunk;
    trunk = t.next;
  }
  return fail(corrupt("page " + to_string(page) + " was asked for by number but is not on the freelist"));
}

Result<void> free_page(Pager& pager, std::uint32_t page) {
  QV_TRY_VOID(pager.reach_failpoint(FailPoint::Free));
  if (page == 1) return fail(corrupt("page 1 cannot be freed"));
  if (page > pager.page_count() || page == 0) {
    return fail(corrupt("page " + to_string(page) + " is outside a " + to_string(pager.page_count()) +
                        "-page database and cannot be freed"));
  }
  QV_TRY(const bool reserved, is_reserved(pager.header(), page));
  if (reserved) return fail(corrupt("page " + to_string(page) + " is reserved by the file format and cannot be freed"));
  QV_TRY(const std::optional<ptrmap::PtrmapEntry> entry, ptrmap::get(pager, page));
  // A page listed twice would later be handed out to two owners.
  if (entry && entry->kind == ptrmap::kFreePage) {
    return fail(corrupt("page " + to_string(page) + " is already on the freelist"));
  }
  QV_TRY_VOID(pager.record_freed(page));
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  DatabaseHeader h = pager.header();
  bool as_leaf = false;
  if (h.freelist_head != 0 && h.freelist_head <= pager.page_count()) {
    QV_TRY(const PagePin pin, pager.get_page(h.freelist_head));
    QV_TRY(const std::uint32_t k, bytes::read_u32(pin.bytes(), 4));
    // With a limit of 1016, a trunk holding 1015 leaves takes one more at byte 4068; the free
    // after that starts a new trunk.
    if (k < fill_limit(usable)) {
      as_leaf = true;
      QV_TRY_VOID(pager.edit_page(h.freelist_head, [&](MutByteSpan b) -> Result<void> {
        QV_TRY_VOID(bytes::write_u32(b, 8 + 4ull * k, page));
        return bytes::write_u32(b, 4, k + 1);
      }));
    }
  }
  if (!as_leaf) {
    const std::uint32_t old_head = h.freelist_head;
    // Only the link and a zero count are written. The old bytes behind them can stay, since
    // readers go no further than the count.
    QV_TRY_VOID(pager.edit_page(page, [&](MutByteSpan b) -> Result<void> {
      QV_TRY_VOID(bytes::write_u32(b, 0, old_head));
      return bytes::write_u32(b, 4, 0);
    }));
    // A fresh copy keeps anything the steps above may have changed in the header, as set_header
    // stores all of it.
    h = pager.header();
    h.freelist_head = page;
  } else {
    h = pager.header();
  }
  h.freelist_count += 1;
  QV_TRY_VOID(pager.set_header(h));
  // This mark is what the check for an already free page reads on a later call.
  QV_TRY_VOID(ptrmap::put(pager, page, 0, ptrmap::kFreePage));
  bump(pager.stats_mut().pages_freed);
  return {};
}

// The list runs trunk by trunk, each followed by its leaves: trunk 5 with leaves 8 and 9, then
// trunk 11 without any, gives 5, 8, 9, 11. On an error no partial list is returned.
Result<std::vector<std::uint32_t>> freelist_pages(Pager& pager) {
  std::vector<std::uint32_t> out;
  std::uint32_t trunk = pager.header().freelist_head;
  std::uint64_t trunks = 0;
  while (trunk != 0) {
    if (++trunks > pager.page_count()) return fail(corrupt("a freelist chain longer than the database"));
    if (trunk > pager.page_count()) {
      return fail(corrupt("the freelist names page " + to_string(trunk) + " outside the database"));
    }
    QV_TRY(const Trunk t, read_trunk(pager, trunk, false));
    out.push_back(trunk);
    for (const std::uint32_t leaf : t.entries) {
      // Called for its check alone; the number goes into the list as it was read.
      QV_TRY_VOID(PageId::from_persisted(leaf));
      out.push_back(leaf);
    }
    trunk = t.next;
  }
  return out;
}

}  // namespace qv::sqlite::alloc
