/*
 * Reads, writes, locates and frees the part of a payload that does not fit in its B-tree cell.
 * That part lies in a linked chain of pages, each starting with the 4-byte big-endian number of
 * the next page, 0 at the end, followed by payload bytes. Lengths and links come from the file, so
 * walks are bounded and a chain that ends too early is reported as corrupt. Writing allocates the
 * chain; freeing first walks it in full.
 */
#include "sqlite-btree/overflow.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "sqlite-btree/alloc.h"
#include "sqlite-btree/errors.h"
#include "sqlite-btree/pager.h"
#include "sqlite-btree/ptrmap.h"

namespace qv::sqlite::overflow {
namespace {

using std::to_string;

// The byte size of the database the payload must fit in. With a log the file
// may hold fewer pages than the database: the rest are frames of the log.
std::uint64_t database_bytes(const Pager& pager) { return pager.largest_possible_payload(); }

Result<void> check_size(const Pager& pager, std::uint64_t total) {
  const std::uint64_t limit = database_bytes(pager);
  if (total > limit) {
    return fail(corrupt("a payload of " + to_string(total) + " bytes in a database of " + to_string(limit) + " bytes"));
  }
  return {};
}

}  // namespace

Result<void> read_payload_into(Pager& pager, ByteSpan local, std::uint64_t total, std::uint32_t first_overflow,
                               const Limits& limits, ByteVec& out) {
  // Both size checks come before the reserve below, so a length claimed by a damaged cell cannot
  // cause a huge allocation.
  if (!limits.permits_length(total)) {
    return fail(DbError::with_text(code::kTooBig, "a payload of " + to_string(total) +
                                                      " bytes exceeds the length limit of " +
                                                      to_string(limits.get(Limit::Length))));
  }
  // A payload within one page fits any database; larger ones are checked against its size.
  if (total > pager.page_size()) QV_TRY_VOID(check_size(pager, total));
  if (local.size() > total) return fail(corrupt("a cell whose local payload exceeds its total"));
  out.clear();
  out.reserve(total);
  out.insert(out.end(), local.begin(), local.end());
  // Local bytes and overflow page must agree: a complete payload has no chain, an incomplete one
  // must have it.
  if (local.size() == total) {
    if (first_overflow != 0) return fail(corrupt("a complete payload that also has an overflow page"));
    return {};
  }
  if (first_overflow == 0) {
    return fail(corrupt("a payload of " + to_string(total) + " bytes with only " + to_string(local.size()) +
                        " local and no overflow"));
  }
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  const std::uint64_t per_page = payload_per_page(usable);
  // The limit bounds the walk by the size of the database, while the visited set reports a loop at
  // the first page that repeats.
  const std::uint64_t hop_limit = std::uint64_t{pager.page_count()} + 1;
  std::unordered_set<std::uint32_t> visited;
  std::uint64_t hops = 0;
  std::uint32_t page = first_overflow;
  for (;;) {
    if (page == 0) {
      return fail(corrupt("an overflow chain ended " + to_string(total - out.size()) + " bytes short"));
    }
    if (++hops > hop_limit) return fail(corrupt("an overflow chain longer than the database"));
    if (!visited.insert(page).second) {
      return fail(corrupt("an overflow chain that returns to page " + to_string(page)));
    }
    QV_TRY(const PagePin pin, pager.get_page(page));
    const ByteSpan bytes = pin.bytes();
    const auto next = static_cast<std::uint32_t>(bytes::load_be(bytes.data(), 4));
    // The last page is usually only partly used. With 4092 bytes per page, a payload of 10000 with
    // 1000 local takes 4092, 4092 and then 816.
    const std::uint64_t take = std::min<std::uint64_t>(per_page, total - out.size());
    out.insert(out.end(), bytes.begin() + 4, bytes.begin() + 4 + take);
    if (out.size() == total) {
      if (next != 0) return fail(corrupt("an overflow chain that continues past the end of its payload"));
      return {};
    }
    page = next;
  }
}

Result<ByteVec> read_payload(Pager& pager, ByteSpan local, std::uint64_t total, std::uint32_t first_overflow,
                             const Limits& limits) {
  ByteVec out;
  QV_TRY_VOID(read_payload_into(pager, local, total, first_overflow, limits, out));
  return out;
}

// Lists the chain's pages in order by following the links alone; the payload's length tells how
// many pages there must be.
Result<std::vector<std::uint32_t>> chain_pages(Pager& pager, std::uint64_t total, std::uint64_t local_len,
                                               std::uint32_t first_overflow) {
  std::vector<std::uint32_t> out;
  if (first_overflow == 0) return out;
  QV_TRY_VOID(check_size(pager, total));
  if (local_len >= total) return fail(corrupt("an overflow chain that continues past the end of its payload"));
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  const std::uint64_t per_page = payload_per_page(usable);
  const std::uint64_t hop_limit = std::uint64_t{pager.page_count()} + 1;
  std::unordered_set<std::uint32_t> visited;
  std::uint64_t remaining = total - local_len;
  std::uint32_t page = first_overflow;
  for (;;) {
    if (page == 0) return fail(corrupt("an overflow chain ended before its payload did"));
    if (out.size() + 1 > hop_limit) return fail(corrupt("an overflow chain longer than the database"));
    if (!visited.insert(page).second) {
      return fail(corrupt("an overflow chain that returns to page " + to_string(page)));
    }
    out.push_back(page);
    QV_TRY(const std::optional<std::uint32_t> next, next_page(pager, page));
    // More than one page's worth remaining means another page must follow. When exactly per_page
    // bytes remain, this page is the last and must have no successor. A missing link becomes 0 and
    // is reported at the top of the loop.
    if (per_page < remaining) {
      remaining -= per_page;
      page = next.value_or(0);
      continue;
    }
    if (next) return fail(corrupt("an overflow chain that continues past the end of its payload"));
    return out;
  }
}

Result<void> free_chain(Pager& pager, std::uint64_t total, std::uint64_t local_len, std::uint32_t first_overflow) {
  // The whole list is gathered before the first page is freed, so a damaged chain fails with
  // nothing freed and no link is read from a page already given up.
  QV_TRY(const std::vector<std::uint32_t> pages, chain_pages(pager, total, local_len, first_overflow));
  for (const std::uint32_t p : pages) QV_TRY_VOID(alloc::free_page(pager, p));
  return {};
}

Result<std::uint32_t> write_chain(Pager& pager, ByteSpan bytes) {
  // The returned number goes into the cell, where 0 means no overflow.
  if (bytes.empty()) return 0;
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  const std::uint64_t per_page = payload_per_page(usable);
  // Rounds up: 9000 bytes at 4092 per page give 13091 / 4092 = 3 pages.
  const std::uint64_t count = (bytes.size() + per_page - 1) / per_page;
  std::vector<std::uint32_t> pages;
  pages.reserve(count);
  // All pages are allocated before any is written, because each one stores the number of the page
  // after it.
  for (std::uint64_t i = 0; i < count; ++i) {
    QV_TRY(const std::uint32_t p, alloc::allocate_page(pager));
    pages.push_back(p);
  }
  for (std::size_t j = 0; j < pages.size(); ++j) {
    const std::uint64_t begin = j * per_page;
    const std::uint64_t end = std::min<std::uint64_t>(begin + per_page, bytes.size());
    const std::uint32_t next = j + 1 < pages.size() ? pages[j + 1] : 0;
    QV_TRY_VOID(pager.edit_page(pages[j], [&](MutByteSpan page) -> Result<void> {
      bytes::store_be(page.data(), 4, next);
      std::copy(bytes.begin() + begin, bytes.begin() + end, page.begin() + 4);
      return {};
    }));
    // Later pages name their predecessor in the pointer map. The first belongs to the page that
    // holds the cell, which is not known here, so its entry gets 0.
    if (j == 0) {
      QV_TRY_VOID(ptrmap::put(pager, pages[j], 0, ptrmap::kFirstOverflow));
    } else {
      QV_TRY_VOID(ptrmap::put(pager, pages[j], pages[j - 1], ptrmap::kLaterOverflow));
    }
  }
  return pages.front();
}

// Turns a byte range of a payload into pieces of pages, each an offset, a length and a page
// number, without copying any payload.
Result<std::vector<PayloadPiece>> locate(Pager& pager, const PayloadLocation& at, std::uint64_t offset,
                                         std::uint64_t length) {
  // The saturating sum keeps an enormous offset plus length from wrapping to a small end that
  // would pass the range check.
  const std::uint64_t end = sat_add(offset, length);
  if (end > at.total_len) {
    return fail(corrupt("bytes " + to_string(offset) + ".." + to_string(end) + " of a payload of " +
                        to_string(at.total_len)));
  }
  std::vector<PayloadPiece> out;
  if (length == 0) return out;
  if (offset < at.local_len) {
    const std::uint64_t n = std::min(at.local_len - offset, length);
    out.push_back(PayloadPiece{at.local_offset + offset, n, at.page});
    if (n == length) return out;
  }
  if (at.first_overflow == 0) return fail(corrupt("a payload that needs an overflow chain and has none"));
  QV_TRY(const std::uint32_t usable, pager.usable_size());
  const std::uint64_t per_page = payload_per_page(usable);
  const std::uint64_t hop_limit = std::uint64_t{pager.page_count()} + 1;
  const std::uint64_t from = std::max(offset, at.local_len);
  // The position is now counted from the start of the chain. With 1000 local bytes and 4092 per
  // page, offset 6000 and length 5000 give q = 5000: one page is skipped, 908 bytes into the next
  // lies the start, and the pieces are 3184 bytes at page offset 912 and 1816 bytes at offset 4.
  const std::uint64_t q = from - at.local_len;
  // The first overflow page counts as one hop; the count alone stops a chain that loops.
  std::uint64_t hops = 1;
  std::uint32_t page = at.first_overflow;
  const auto advance = [&]() -> Result<void> {
    QV_TRY(const std::optional<std::uint32_t> next, next_page(pager, page));
    if (!next) return fail(corrupt("an overflow chain ended before its payload did"));
    if (++hops > hop_limit) return fail(corrupt("an overflow chain that loops"));
    page = *next;
    return {};
  };
  for (std::uint64_t skip = q / per_page; skip > 0; --skip) QV_TRY_VOID(advance());
  std::uint64_t within = q % per_page;
  std::uint64_t position = from;
  for (;;) {
    const std::uint64_t n = std::min(per_page - within, end - position);
    out.push_back(PayloadPiece{4 + within, n, page});
    position += n;
    // Returning before advance means that no link beyond the last page needed is read.
    if (position == end) return out;
    within = 0;
    QV_TRY_VOID(advance());
  }
}

Result<std::optional<std::uint32_t>> next_page(Pager& pager, std::uint32_t page) {
  QV_TRY(const PagePin pin, pager.get_page(page));
  const auto next = static_cast<std::uint32_t>(bytes::load_be(pin.bytes().data(), 4));
  if (next == 0) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>{next};
}

}  // namespace qv::sqlite::overflow
