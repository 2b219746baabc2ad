// Swizzled child references: frame indices stored in resident interior pages
// in place of page numbers, and their translation back whenever a page leaves.


#include "pool/interior.h"
#include "pool/page.h"
#include "pool/pool.h"

namespace qv::pool {

namespace {
// Twice the largest 32-bit index, so an even swip up to this value shifts down to a number that
// fits a std::uint32_t.
constexpr std::uint64_t kLargestFrameSwip = 0x1FFFFFFFEULL;
}

void Pool::note_parent(std::uint32_t child, std::uint32_t parent_frame, std::uint64_t parent_page,
                       std::uint64_t swip_offset) {
  if (!has_meta(child)) return;
  // Only the child's side of the link is recorded. The parent frame may be reused later, so the
  // page number is kept beside it for unswizzle_in_parent to compare.
  meta_[child].parent = ParentLink{parent_page, parent_frame, swip_offset};
}

Result<std::uint64_t> Pool::page_of_swip(std::uint64_t swip) const {
  // An odd swip is 2 * page + 1 and an even one is 2 * frame: 15 means page 7, while 14 means
  // frame 7, whose page is looked up in meta_. Page 0 is refused in both forms.
  if (swip & 1) {
    if (swip == 1) return fail(pool_detail::corrupt("an interior slot names no child"));
    return swip >> 1;
  }
  if (swip > kLargestFrameSwip) return fail(pool_detail::corrupt("a swip is neither a page nor a frame"));
  auto f = static_cast<std::uint32_t>(swip >> 1);
  if (!has_meta(f)) return fail(pool_detail::corrupt(pool_detail::fmt("a swip names frame {}, which holds no page", f)));
  if (meta_[f].page == 0) return fail(pool_detail::corrupt(pool_detail::fmt("frame {} holds no page", f)));
  return meta_[f].page;
}

// False means nothing was written, because the frame no longer holds that parent page or its bytes
// are borrowed; it is not an error.
Result<bool> Pool::swizzle_into(std::uint32_t parent_frame, std::uint64_t parent_page, std::uint64_t swip_offset,
                                std::uint64_t new_swip) {
  if (parent_frame >= frames_.total || !has_meta(parent_frame)) return false;
  if (meta_[parent_frame].page != parent_page) return false;
  FrameCell& cell = frames_.at(parent_frame);
  // Shared borrows block this too, not just mutable ones, since the bytes would change under a
  // reader.
  if (cell.borrows != 0) return false;
  QV_TRY_VOID(page::write_u64(cell.bytes, swip_offset, new_swip));
  return true;
}

std::optional<ParentLink> Pool::parent_of(std::uint32_t frame) const {
  if (!has_meta(frame)) return std::nullopt;
  return meta_[frame].parent;
}

Result<std::uint64_t> Pool::translate_swips(MutByteSpan image) const {
  QV_TRY(PageKind kind, page::kind_of(image));
  if (kind != PageKind::Interior) return 0;
  QV_TRY(auto offsets, interior::swip_offsets_of(image));
  std::uint64_t count = 0;
  for (std::uint64_t offset : offsets) {
    QV_TRY(std::uint64_t swip, page::read_u64(image, offset));
    // Odd swips already name pages. Even ones above the limit are left as they are here, whereas
    // page_of_swip reports them as corrupt.
    if ((swip & 1) || swip > kLargestFrameSwip) continue;
    auto f = static_cast<std::uint32_t>(swip >> 1);
    if (!has_meta(f)) return fail(pool_detail::corrupt(pool_detail::fmt("a swip names frame {}, which is not one", f)));
    if (meta_[f].page == 0)
      return fail(pool_detail::corrupt(pool_detail::fmt("a swip names frame {}, which holds no page", f)));
    // If frame 7 holds page 12, the swip 14 becomes 25. Written as it stood, the frame index would
    // mean nothing once the frame was reused.
    QV_TRY_VOID(page::write_u64(image, offset, 2 * meta_[f].page + 1));
    ++count;
  }
  return count;
}

// False means the child has no metadata or the parent's bytes are borrowed, so the reference could
// not be rewritten. True also covers a child with no parent link.
Result<bool> Pool::unswizzle_in_parent(std::uint32_t child) {
  if (!has_meta(child)) return false;
  if (!meta_[child].parent) return true;
  ParentLink link = *meta_[child].parent;
  // A frame that now holds another page makes the link stale; writing at its offset would damage
  // an unrelated page, so it is skipped and counts as done.
  if (has_meta(link.frame) && meta_[link.frame].page == link.page) {
    if (link.frame >= frames_.total) return true;
    FrameCell& cell = frames_.at(link.frame);
    if (cell.borrows != 0) return false;
    QV_TRY_VOID(page::write_u64(cell.bytes, link.offset, 2 * meta_[child].page + 1));
    return true;
  }
  return true;
}

}  // namespace qv::pool
