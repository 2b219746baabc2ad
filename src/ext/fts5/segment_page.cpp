/*
 * Encodes runs of sorted term and doclist entries as page blobs and reads them back. Writing goes
 * through pages_of, which cuts the entries into runs by size and has encode_page prefix-code each
 * run. The readers share PageReader, which rebuilds each term from the one before, so a page can
 * only be walked from its front. The two decoders insist that the whole page reads cleanly, while
 * find_in_page stops as soon as the answer is known.
 */
#include "ext/fts5/segment_page.h"

#include <algorithm>

#include "base/varint.h"
#include "ext/fts5/doclist_reader.h"

namespace qv::vtab::fts5::index {
namespace {

std::size_t shared_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// After "apple", the term "apply" with a 3-byte doclist is written as 4, 1, "y", 3 and the
// doclist.
void append_entry_to(ByteVec& out, std::string_view previous, const PageEntryRef& e) {
  const std::size_t shared = shared_prefix(previous, e.term);
  varint::append(out, shared);
  varint::append(out, e.term.size() - shared);
  out.insert(out.end(), e.term.begin() + static_cast<std::ptrdiff_t>(shared), e.term.end());
  varint::append(out, e.doclist.size());
  out.insert(out.end(), e.doclist.begin(), e.doclist.end());
}

// A reader of one page that yields its entries in order without copying
// the doclists it passes over.
class PageReader {
 public:
  explicit PageReader(ByteSpan page) : page_(page) {}
  bool start(std::uint64_t& count) { return next_varint(count); }
  // The next entry's term (kept in `term`) and where its doclist lies.
  bool next(std::string& term, ByteSpan& doclist) {
    // `term` must come in holding the previous entry's term, or empty before the first, since the
    // shared prefix is taken from it. After a false return it may already be changed.
    std::uint64_t shared = 0;
    std::uint64_t rest = 0;
    std::uint64_t length = 0;
    // Lengths are compared with the bytes left rather than added to `p_`, so a huge value cannot
    // wrap around. A prefix longer than the previous term is refused, as resize would pad it with
    // zeros.
    if (!next_varint(shared) || !next_varint(rest) || shared > term.size() || rest > page_.size() - p_) return false;
    term.resize(static_cast<std::size_t>(shared));
    term.append(reinterpret_cast<const char*>(page_.data() + p_), static_cast<std::size_t>(rest));
    p_ += static_cast<std::size_t>(rest);
    if (!next_varint(length) || length > page_.size() - p_) return false;
    doclist = page_.subspan(p_, static_cast<std::size_t>(length));
    p_ += static_cast<std::size_t>(length);
    return true;
  }
  bool at_end() const { return p_ == page_.size(); }

 private:
  bool next_varint(std::uint64_t& value) {
    const std::uint8_t* at = page_.data() + p_;
    if (!read_varint(at, page_.data() + page_.size(), value)) return false;
    p_ = static_cast<std::size_t>(at - page_.data());
    return true;
  }
  ByteSpan page_;
  std::size_t p_ = 0;
};

}  // namespace

ByteVec encode_page(std::span<const PageEntryRef> entries) {
  // Room for the bytes up front: a long doclist is copied once, not again at each growth.
  std::size_t bytes = varint::kMaxLength;
  // Three varints per entry at their longest, plus the whole term, bound the encoded size from
  // above.
  for (const PageEntryRef& e : entries) bytes += 3 * varint::kMaxLength + e.term.size() + e.doclist.size();
  ByteVec out;
  out.reserve(bytes);
  varint::append(out, entries.size());
  std::string_view previous;
  for (const PageEntryRef& e : entries) {
    append_entry_to(out, previous, e);
    previous = e.term;
  }
  return out;
}

std::optional<std::vector<PageEntry>> decode_page(ByteSpan page) {
  PageReader reader(page);
  std::uint64_t count = 0;
  // An entry takes at least three bytes, so a larger count is damage, caught before it sizes the
  // reserve.
  if (!reader.start(count) || count > page.size()) return std::nullopt;
  std::vector<PageEntry> out;
  out.reserve(static_cast<std::size_t>(count));
  std::string term;
  for (std::uint64_t i = 0; i < count; ++i) {
    ByteSpan doclist;
    if (!reader.next(term, doclist)) return std::nullopt;
    out.push_back(PageEntry{term, ByteVec(doclist.begin(), doclist.end())});
  }
  // Bytes left over after the counted entries make the whole page unreadable.
  if (!reader.at_end()) return std::nullopt;
  return out;
}

std::optional<std::vector<PageSpan>> decode_page_spans(ByteSpan page) {
  PageReader reader(page);
  std::uint64_t count = 0;
  if (!reader.start(count) || count > page.size()) return std::nullopt;
  std::vector<PageSpan> out;
  out.reserve(static_cast<std::size_t>(count));
  std::string term;
  for (std::uint64_t i = 0; i < count; ++i) {
    ByteSpan doclist;
    if (!reader.next(term, doclist)) return std::nullopt;
    // The term is copied because the reader rewrites it for the next entry; the doclist is valid
    // only while the bytes of `page` live.
    out.push_back(PageSpan{term, doclist});
  }
  if (!reader.at_end()) return std::nullopt;
  return out;
}

std::optional<ByteVec> find_in_page(ByteSpan page, std::string_view wanted) {
  PageReader reader(page);
  std::uint64_t count = 0;
  if (!reader.start(count)) return std::nullopt;
  std::string term;
  for (std::uint64_t i = 0; i < count; ++i) {
    ByteSpan doclist;
    if (!reader.next(term, doclist)) return std::nullopt;
    const int order = std::string_view(term).compare(wanted);
    if (order == 0) return ByteVec(doclist.begin(), doclist.end());
    // Terms ascend, so a greater one proves the wanted term absent; entries beyond this point are
    // not checked.
    if (order > 0) return std::nullopt;
  }
  return std::nullopt;
}

std::vector<Page> pages_of(std::span<const PageEntry> entries) {
  std::vector<PageEntryRef> refs;
  refs.reserve(entries.size());
  for (const PageEntry& e : entries) refs.push_back(PageEntryRef{e.term, e.doclist});
  return pages_of(refs);
}

std::vector<Page> pages_of(std::span<const PageEntryRef> entries) {
  std::vector<Page> pages;
  std::size_t begin = 0;
  std::size_t bytes = 0;
  const auto close = [&](std::size_t end) {
    // Each run is encoded on its own, its first term whole, so a page decodes without its
    // neighbours. `end` must lie above `begin`.
    pages.push_back(Page{std::string(entries[end - 1].term), encode_page(entries.subspan(begin, end - begin))});
    begin = end;
    bytes = 0;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t size = entries[i].term.size() + entries[i].doclist.size() + 4;
    // With sizes 3000, 4000 and 2000, the third would make 9000, so the first two close as a page
    // and the third opens the next. `i > begin` prevents an empty page and lets an oversized entry
    // stand alone.
    if (i > begin && bytes + size > kPageTarget) close(i);
    bytes += size;
  }
  if (begin < entries.size()) close(entries.size());
  return pages;
}

}  // namespace qv::vtab::fts5::index
