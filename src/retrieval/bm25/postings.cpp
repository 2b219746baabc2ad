/*
 * Keeps terms and their postings in a sorted flat table with two overlays for additions. A lookup
 * searches the flat table first; a hit there also brings in the extra postings kept under that
 * term's flat index, and a miss falls through to the fresh terms. Additions take the same route,
 * so a term is never both flat and fresh. Compaction walks both sorted sources together and writes
 * a new flat table, which renumbers flat terms and ends the validity of spans and views handed out
 * before.
 */
#include "retrieval/bm25/postings.h"

#include <algorithm>
#include <limits>

#include "vfs/path.h"

namespace qv::retrieval::bm25 {

namespace {

constexpr std::size_t kMaxExpansions = 64;

// Adds without wrapping: a sum past the 64-bit limit stays at the limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Each part is searched on its own and must be ascending by chunk. The pointer refers to the
// dictionary's own storage and lasts only until the next change.
const Posting* PostingList::find(std::uint32_t chunk) const {
  for (std::span<const Posting> part : {first, second}) {
    auto it = std::lower_bound(part.begin(), part.end(), chunk,
                               [](const Posting& p, std::uint32_t c) { return p.chunk < c; });
    if (it != part.end() && it->chunk == chunk) return &*it;
  }
  return nullptr;
}

// Gives nothing for an index past the end, for offsets that do not fit the text, or for bytes that
// are not valid UTF-8.
std::optional<std::string_view> Postings::flat_term(std::uint32_t index) const {
  if (std::size_t{index} + 1 >= term_offsets_.size()) return std::nullopt;
  const std::uint32_t a = term_offsets_[index];
  const std::uint32_t b = term_offsets_[index + 1];
  if (a > b || b > text_.size()) return std::nullopt;
  const std::string_view t(text_.data() + a, b - a);
  if (!utf8::is_valid(t)) return std::nullopt;
  return t;
}

void Postings::push_flat(std::string_view term, std::span<const Posting> postings) {
  // A leading zero lets term i run from offset i to offset i + 1. After "ab" and "cde" the term
  // offsets are 0, 2, 5.
  if (term_offsets_.empty()) {
    term_offsets_.push_back(0);
    posting_offsets_.push_back(0);
  }
  if (flat_terms_valid_ && !utf8::is_valid(term)) flat_terms_valid_ = false;
  text_.append(term);
  term_offsets_.push_back(static_cast<std::uint32_t>(text_.size()));
  flat_postings_.insert(flat_postings_.end(), postings.begin(), postings.end());
  posting_offsets_.push_back(static_cast<std::uint32_t>(flat_postings_.size()));
}

// Binary search by bytes, which relies on push_flat having been called in ascending term order.
// For a miss, the index is the first term not below the one sought: with "a" and "c" stored, "b"
// gives false and 1.
std::pair<bool, std::uint32_t> Postings::find_flat(std::string_view term) const {
  if (term_offsets_.size() < 2) return {false, 0};
  std::size_t lo = 0, hi = flat_term_count();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::string_view t =
        flat_terms_valid_
            ? std::string_view(text_.data() + term_offsets_[mid], term_offsets_[mid + 1] - term_offsets_[mid])
            : flat_term(static_cast<std::uint32_t>(mid)).value_or(std::string_view());
    const int c = t.compare(term);
    if (c == 0) return {true, static_cast<std::uint32_t>(mid)};
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {false, static_cast<std::uint32_t>(lo)};
}

PostingList Postings::flat_list(std::uint32_t index) const {
  PostingList list;
  if (std::size_t{index} + 1 < posting_offsets_.size()) {
    const std::uint32_t a = posting_offsets_[index];
    const std::uint32_t b = posting_offsets_[index + 1];
    if (a <= b && b <= flat_postings_.size()) list.first = std::span<const Posting>(flat_postings_.data() + a, b - a);
  }
  // The overlay is keyed by flat index, which holds only as long as the flat table is not rebuilt.
  if (auto it = extra_.find(index); it != extra_.end()) list.second = it->second;
  return list;
}

std::optional<PostingList> Postings::get(std::string_view term) const {
  auto [found, index] = find_flat(term);
  if (found) return flat_list(index);
  if (auto it = fresh_.find(term); it != fresh_.end()) return PostingList{it->second, {}};
  return std::nullopt;
}

bool Postings::push(std::string_view term, const Posting& posting) {
  return push_many(term, std::span<const Posting>(&posting, 1));
}

bool Postings::push_many(std::string_view term, std::span<const Posting> postings) {
  // Returning early keeps a term without postings from entering the fresh terms.
  if (postings.empty()) return false;
  auto [found, index] = find_flat(term);
  if (found) {
    auto& list = extra_[index];
    // Appended as given, without sorting, so the caller must supply chunks above those the term
    // already has.
    list.insert(list.end(), postings.begin(), postings.end());
    return false;
  }
  if (auto it = fresh_.find(term); it != fresh_.end()) {
    it->second.insert(it->second.end(), postings.begin(), postings.end());
    return false;
  }
  fresh_.emplace(std::string(term), std::vector<Posting>(postings.begin(), postings.end()));
  return true;
}

std::vector<std::string> Postings::expand_prefix(std::string_view prefix) const {
  std::vector<std::string> out;
  const std::uint32_t start = find_flat(prefix).second;
  // In byte order the terms sharing a prefix stand together from the insertion point on, so the
  // first mismatch ends the scan.
  for (std::size_t i = start; i < flat_term_count(); ++i) {
    const std::string_view t = flat_term(static_cast<std::uint32_t>(i)).value_or(std::string_view());
    if (t.size() < prefix.size() || !starts_with(t, prefix)) break;
    out.emplace_back(t);
    if (out.size() == kMaxExpansions) return out;
  }
  // Fresh terms fill only the room left: 40 flat matches leave space for 24.
  for (auto it = fresh_.lower_bound(prefix); it != fresh_.end() && out.size() < kMaxExpansions; ++it) {
    if (!starts_with(it->first, prefix)) break;
    out.push_back(it->first);
  }
  return out;
}

std::uint64_t Postings::pending_count() const {
  std::uint64_t n = 0;
  for (const auto& [_, list] : extra_) n = saturating_add(n, list.size());
  for (const auto& [_, list] : fresh_) n = saturating_add(n, list.size());
  return n;
}

std::uint64_t Postings::posting_count() const { return saturating_add(flat_postings_.size(), pending_count()); }

// Merges two sorted sources by taking the smaller head each time. The callback must not change
// this dictionary, since the loop holds an iterator and views into it.
void Postings::for_each_term(const std::function<void(std::string_view, const PostingList&)>& fn) const {
  std::size_t i = 0;
  const std::size_t n = flat_term_count();
  auto it = fresh_.begin();
  while (i < n || it != fresh_.end()) {
    const std::string_view flat = i < n ? flat_term(static_cast<std::uint32_t>(i)).value_or(std::string_view())
                                        : std::string_view();
    if (i < n && (it == fresh_.end() || flat.compare(it->first) <= 0)) {
      fn(flat, flat_list(static_cast<std::uint32_t>(i)));
      ++i;
    } else {
      fn(it->first, PostingList{it->second, {}});
      ++it;
    }
  }
}

void Postings::compact() {
  const std::uint64_t pending = pending_count();
  // Folded in once the overlays hold at least an eighth of the flat postings.
  if (pending == 0 || (pending < std::numeric_limits<std::uint64_t>::max() / 8 && pending * 8 < flat_postings_.size())) {
    return;
  }
  Postings merged;
  merged.flat_postings_.reserve(static_cast<std::size_t>(posting_count()));
  std::vector<Posting> buffer;
  for_each_term([&](std::string_view term, const PostingList& list) {
    // push_flat takes one span, so the flat and extra parts are joined first, in that order, to
    // keep chunks ascending.
    buffer.assign(list.first.begin(), list.first.end());
    buffer.insert(buffer.end(), list.second.begin(), list.second.end());
    merged.push_flat(term, buffer);
  });
  *this = std::move(merged);
}

}  // namespace qv::retrieval::bm25
