/*
 * Fills the lexical index in three ways: by tokenising store chunks, by copying chunks from
 * another index, and by replaying a recording. Each way sets the per-chunk lengths, adds to the
 * total length, appends to the shared positions array and pushes postings that point into it, then
 * lets the postings compact. Chunks must go in by ascending number, because posting lookups are
 * binary searches. While recording is on, the two indexing paths also write their additions to a
 * recording with its own position offsets.
 */
#include "retrieval/bm25/bm25_index.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>

namespace qv::retrieval::bm25 {

namespace {

// Chunks tokenised together (in parallel) before their postings go in, in order.
constexpr std::uint32_t kWindow = 1024;

using Analysed = AnalysedChunk;

// Reads only the store and the tokenizer and returns its own result, which lets index_chunks run
// it in parallel. A chunk number past the end of the store gives an empty result.
Analysed analyse(const store::Store& store, const tokenize::Tokenizer& tokenizer, std::uint32_t chunk) {
  Analysed a;
  if (chunk >= store.chunk_count()) return a;
  std::vector<std::string> terms = tokenizer.terms(store.content(chunk));
  a.length = static_cast<std::uint32_t>(terms.size());
  std::string heading;
  const auto path = store.heading_path(chunk);
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i != 0) heading += ' ';
    heading += path[i];
  }
  // Search counts term positions below this number as lying inside the heading.
  a.heading = heading.empty() ? 0 : static_cast<std::uint32_t>(tokenizer.terms(heading).size());
  std::vector<std::uint32_t> order(terms.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indexes rather than terms keeps each term's position. The stable sort leaves equal
  // terms in position order, so the terms "b a b" give order 1, 0, 2 and then a:[1], b:[0, 2].
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return terms[x] < terms[y]; });
  for (std::uint32_t i : order) {
    // Moving the string out is fine because each index is visited once and later comparisons use
    // the moved-to copy in a.terms.
    if (a.terms.empty() || a.terms.back().first != terms[i]) a.terms.emplace_back(std::move(terms[i]), std::vector<std::uint32_t>{});
    a.terms.back().second.push_back(i);
  }
  return a;
}

std::uint32_t saturating_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(v);
}

}  // namespace

Bm25Index Bm25Index::build(const store::Store& store, const tokenize::Tokenizer& tokenizer) {
  Bm25Index index;
  index.index_chunks(store, tokenizer, 0, static_cast<std::uint32_t>(store.chunk_count()));
  return index;
}

// Must run before any chunk of the range is stored, since the callers then assign to
// chunk_terms[c] and heading_terms[c] directly. The arrays only grow. A recording keeps the start
// of its first range and the end of its latest; as lengths are appended and replayed from start
// onwards, ranges recorded together must follow one another without gaps.
void Bm25Index::begin_indexing(std::uint32_t start, std::uint32_t end) {
  if (chunk_terms.size() < end) chunk_terms.resize(end, 0);
  if (heading_terms.size() < end) heading_terms.resize(end, 0);
  if (recording_) {
    if (!recording_->indexed) {
      recording_->indexed = true;
      recording_->material.start = start;
    }
    recording_->material.end = end;
  }
}

// Runs serially, in chunk order: it appends to shared arrays, and the order of the calls is the
// order of the postings. The length is added to total_terms without taking off an earlier value,
// so a chunk should be taken once.
void Bm25Index::take_chunk(std::uint32_t c, AnalysedChunk& a, std::uint64_t& new_terms) {
  chunk_terms[c] = a.length;
  heading_terms[c] = a.heading;
  total_terms += a.length;
  if (recording_) {
    recording_->material.chunk_terms.push_back(a.length);
    recording_->material.heading_terms.push_back(a.heading);
  }
  for (auto& [term, where] : a.terms) {
    const auto first = static_cast<std::uint32_t>(positions.size());
    positions.insert(positions.end(), where.begin(), where.end());
    const auto freq = static_cast<std::uint32_t>(where.size());
    // The push comes first in the condition so that it happens even when the counter is already at
    // its maximum.
    if (postings.push(term, Posting{c, first, freq}) && new_terms != std::numeric_limits<std::uint64_t>::max()) {
      ++new_terms;
    }
    if (recording_) {
      LexicalRecording& r = recording_->material;
      // The recorded offset counts from the start of the recording's positions, not the index's,
      // so the recording can be replayed onto an index of another size.
      r.postings.push_back({term, c, static_cast<std::uint32_t>(r.positions.size()), freq});
      r.positions.insert(r.positions.end(), where.begin(), where.end());
    }
  }
}

std::uint64_t Bm25Index::index_chunks(const store::Store& store, const tokenize::Tokenizer& tokenizer,
                                      std::uint32_t start, std::uint32_t end) {
  begin_indexing(start, end);
  std::uint64_t new_terms = 0;
  std::vector<Analysed> window;
  for (std::uint32_t from = start; from < end;) {
    // Added in 64 bits so that a start near the 32-bit limit cannot wrap. A range of 0 to 2500
    // runs as 0-1023, 1024-2047 and 2048-2499.
    const std::uint32_t to = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{from} + kWindow, end));
    window.assign(to - from, Analysed{});
    // Each task writes only its own slot of the window, so no lock is needed; the shared index is
    // touched only in the serial loop that follows.
    tbb::parallel_for(std::uint32_t{0}, to - from, [&](std::uint32_t i) { window[i] = analyse(store, tokenizer, from + i); });
    for (std::uint32_t i = 0; i < to - from; ++i) take_chunk(from + i, window[i], new_terms);
    from = to;
  }
  chunk_count = store.chunk_count();
  postings.compact();
  return new_terms;
}

std::uint64_t Bm25Index::index_copied_chunks(const store::Store& store, const Bm25Index& source,
                                             std::span<const std::uint32_t> copied, std::uint32_t start) {
  const auto end = static_cast<std::uint32_t>(start + copied.size());
  begin_indexing(start, end);
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  // Maps a source chunk to its place in `copied`. One slot holds one place, so `copied` must name
  // a source chunk at most once.
  std::vector<std::uint32_t> slot(source.chunk_terms.size(), kNone);
  for (std::uint32_t i = 0; i < copied.size(); ++i) {
    if (copied[i] < slot.size()) slot[copied[i]] = i;
  }
  // The copies' postings term by term, in the source's ascending term order.
  struct Entry {
    // Views text held by the source index, so the source must be a different index that stays
    // unchanged during the call.
    std::string_view term;
    std::uint32_t copy;
    std::uint32_t term_index;
    Posting from;
    std::uint32_t first = 0, frequency = 0;
  };
  std::vector<Entry> entries;
  std::uint32_t term_index = 0;
  source.postings.for_each_term([&](std::string_view term, const PostingList& list) {
    list.for_each([&](const Posting& p) {
      if (p.chunk < slot.size() && slot[p.chunk] != kNone) entries.push_back({term, slot[p.chunk], term_index, p});
    });
    ++term_index;
  });
  // Chunk by chunk, terms ascending, as indexing lays out positions and the recording.
  std::vector<std::uint32_t> by_copy(entries.size());
  // A counting sort by copy: counts are stored one place up, then summed. Copies with 2, 0 and 3
  // entries give 0, 2, 2, 5, so copy i owns the range from copy_start[i] to copy_start[i + 1].
  // Entries are placed in their existing order, which keeps terms ascending within a copy.
  std::vector<std::uint32_t> copy_start(copied.size() + 1, 0);
  for (const Entry& e : entries) ++copy_start[e.copy + 1];
  for (std::size_t i = 1; i < copy_start.size(); ++i) copy_start[i] += copy_start[i - 1];
  {
    std::vector<std::uint32_t> fill(copy_start.begin(), copy_start.end() - 1);
    for (std::uint32_t i = 0; i < entries.size(); ++i) by_copy[fill[entries[i].copy]++] = i;
  }
  for (std::uint32_t i = 0; i < copied.size(); ++i) {
    const std::uint32_t c = start + i, s = copied[i];
    const std::uint32_t length = s < source.chunk_terms.size() ? source.chunk_terms[s] : 0;
    const std::uint32_t heading = s < source.heading_terms.size() ? source.heading_terms[s] : 0;
    chunk_terms[c] = length;
    heading_terms[c] = heading;
    total_terms += length;
    if (recording_) {
      recording_->material.chunk_terms.push_back(length);
      recording_->material.heading_terms.push_back(heading);
    }
    for (std::uint32_t k = copy_start[i]; k < copy_start[i + 1]; ++k) {
      Entry& e = entries[by_copy[k]];
      // Both ends are clamped to the source's positions, so a posting that reaches past them
      // yields a shorter span and a matching smaller frequency.
      const std::size_t a = std::min<std::size_t>(e.from.first_position, source.positions.size());
      const std::size_t b = std::min<std::size_t>(a + e.from.frequency, source.positions.size());
      const auto where = std::span<const std::uint32_t>(source.positions).subspan(a, b - a);
      e.first = static_cast<std::uint32_t>(positions.size());
      e.frequency = static_cast<std::uint32_t>(where.size());
      positions.insert(positions.end(), where.begin(), where.end());
      if (recording_) {
        LexicalRecording& r = recording_->material;
        r.postings.push_back({std::string(e.term), c, static_cast<std::uint32_t>(r.positions.size()),
                              e.frequency});
        r.positions.insert(r.positions.end(), where.begin(), where.end());
      }
    }
  }
  // Each term's new postings in one go, in chunk order.
  std::uint64_t new_terms = 0;
  std::vector<Posting> batch;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i;
    batch.clear();
    for (; j < entries.size() && entries[j].term_index == entries[i].term_index; ++j) {
      batch.push_back(Posting{start + entries[j].copy, entries[j].first, entries[j].frequency});
    }
    // Entries follow the source's chunk order, which may differ from the copies' order. With start
    // 10 and copied {7, 3}, source chunks 3 and 7 become 11 and 10, and are sorted to 10, 11.
    std::stable_sort(batch.begin(), batch.end(), [](const Posting& x, const Posting& y) { return x.chunk < y.chunk; });
    if (postings.push_many(entries[i].term, batch) && new_terms != std::numeric_limits<std::uint64_t>::max()) ++new_terms;
    i = j;
  }
  chunk_count = store.chunk_count();
  postings.compact();
  return new_terms;
}

void Bm25Index::start_recording() {
  if (!recording_) recording_.emplace();
}

// Hands over what was recorded and carries on with an empty recording. The result is empty when
// recording is off or nothing was indexed since the last drain; indexing an empty range still
// counts as indexed.
std::optional<LexicalRecording> Bm25Index::drain_recording() {
  if (!recording_) return std::nullopt;
  PendingRecording taken = std::move(*recording_);
  recording_.emplace();
  if (!taken.indexed) return std::nullopt;
  return std::move(taken.material);
}

// Adds the recording on top of what is there, so replaying the same one twice would double its
// postings and its share of total_terms.
void Bm25Index::apply_lexical_delta(const LexicalRecording& d) {
  if (chunk_terms.size() < d.end) chunk_terms.resize(d.end, 0);
  if (heading_terms.size() < d.end) heading_terms.resize(d.end, 0);
  for (std::size_t j = 0; j < d.chunk_terms.size(); ++j) {
    // Computed in 64 bits so that a start plus offset beyond the 32-bit chunk range ends the loop
    // instead of wrapping to a low chunk.
    const std::uint64_t c = std::uint64_t{d.start} + j;
    if (c > std::numeric_limits<std::uint32_t>::max()) break;
    if (c >= chunk_terms.size()) chunk_terms.resize(c + 1, 0);
    chunk_terms[c] = d.chunk_terms[j];
    total_terms += d.chunk_terms[j];
  }
  for (std::size_t j = 0; j < d.heading_terms.size(); ++j) {
    const std::uint64_t c = std::uint64_t{d.start} + j;
    if (c > std::numeric_limits<std::uint32_t>::max()) break;
    if (c >= heading_terms.size()) heading_terms.resize(c + 1, 0);
    heading_terms[c] = d.heading_terms[j];
  }
  // Taken before the append: it is where the recording's positions begin in this index. With a
  // base of 100, a recorded first position of 5 becomes 105.
  const std::uint64_t base = positions.size();
  positions.insert(positions.end(), d.positions.begin(), d.positions.end());
  for (const RecordedPosting& p : d.postings) {
    postings.push(p.term, Posting{p.chunk, saturating_u32(base + p.first_position), p.frequency});
  }
  // Replaying an older range must not lower the count.
  chunk_count = std::max<std::uint64_t>(chunk_count, d.end);
  postings.compact();
}

}  // namespace qv::retrieval::bm25
