/*
 * Keeps an inverted index of chunks, where each posting points at a run inside one shared
 * positions array. New chunks are tokenised in parallel and copied chunks are rebuilt from another
 * index's postings, but both enter one at a time, in chunk order, through take_chunk. While
 * recording is on, take_chunk also stores what it adds, with offsets relative to the recording,
 * and apply_lexical_delta shifts those offsets to fit the index it is applied to.
 */
#include "core/bm25/bm25_index.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>

namespace qv::core::bm25 {

namespace {

// Chunks tokenised together (in parallel) before their postings go in, in order.
constexpr std::uint32_t kWindow = 1024;

using Analysed = AnalysedChunk;

// Writes only to its own result, which lets index_chunks run it for many chunks at once. A chunk
// past the end of the store gives an empty result with both lengths 0.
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
  // Only the number of heading terms is kept; the terms themselves get no postings. The parts are
  // joined with spaces so that the last word of one does not run into the first word of the next.
  a.heading = heading.empty() ? 0 : static_cast<std::uint32_t>(tokenizer.terms(heading).size());
  std::vector<std::uint32_t> order(terms.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indexes are sorted instead of terms because an index is also the term's position. The sort is
  // stable, so each term's positions ascend: "b a b" gives the order 1, 0, 2, hence a at 1 and b
  // at 0 and 2.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return terms[x] < terms[y]; });
  for (std::uint32_t i : order) {
    // Moving the string out is possible because the sort is over; a later duplicate compares its
    // own text with the copy kept in a.terms.
    if (a.terms.empty() || a.terms.back().first != terms[i]) a.terms.emplace_back(std::move(terms[i]), std::vector<std::uint32_t>{});
    a.terms.back().second.push_back(i);
  }
  return a;
}

// Stops at the largest value, where a plain cast would wrap to a low offset that belongs to
// another term's run.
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

void Bm25Index::begin_indexing(std::uint32_t start, std::uint32_t end) {
  if (chunk_terms.size() < end) chunk_terms.resize(end, 0);
  if (heading_terms.size() < end) heading_terms.resize(end, 0);
  if (recording_) {
    // The first run fixes the start and each later run moves the end, so runs over 10 to 12 and 12
    // to 15 record one range, 10 to 15. Lengths are appended without chunk numbers, so runs within
    // one recording must follow on from each other.
    if (!recording_->indexed) {
      recording_->indexed = true;
      recording_->material.start = start;
    }
    recording_->material.end = end;
  }
}

// Must not run concurrently with itself: it appends to positions, the postings and the recording.
// Callers size the length arrays through begin_indexing first.
void Bm25Index::take_chunk(std::uint32_t c, AnalysedChunk& a, std::uint64_t& new_terms) {
  chunk_terms[c] = a.length;
  heading_terms[c] = a.heading;
  total_terms += a.length;
  if (recording_) {
    recording_->material.chunk_terms.push_back(a.length);
    recording_->material.heading_terms.push_back(a.heading);
  }
  for (auto& [term, where] : a.terms) {
    // Taken before the insert, so it is where this term's run begins: with 100 positions held, a
    // term found at 0 and 2 gets first 100 and frequency 2.
    const auto first = static_cast<std::uint32_t>(positions.size());
    positions.insert(positions.end(), where.begin(), where.end());
    const auto freq = static_cast<std::uint32_t>(where.size());
    if (postings.push(term, Posting{c, first, freq}) && new_terms != std::numeric_limits<std::uint64_t>::max()) {
      ++new_terms;
    }
    if (recording_) {
      LexicalRecording& r = recording_->material;
      // The offset counts from the start of the recording's own positions, so it does not depend
      // on how many this index already holds.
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
    // The sum is made in 64 bits because from + kWindow could wrap near the top of the 32-bit
    // range, and the window would then end before it starts.
    const std::uint32_t to = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{from} + kWindow, end));
    window.assign(to - from, Analysed{});
    // Each task fills its own slot, and parallel_for returns only when all are done, so the serial
    // loop below goes in chunk order however the tasks were scheduled.
    tbb::parallel_for(std::uint32_t{0}, to - from, [&](std::uint32_t i) { window[i] = analyse(store, tokenizer, from + i); });
    for (std::uint32_t i = 0; i < to - from; ++i) take_chunk(from + i, window[i], new_terms);
    from = to;
  }
  chunk_count = store.chunk_count();
  postings.compact();
  return new_terms;
}

// Avoids tokenising again by walking the source's postings once and keeping those of the copied
// chunks. With copied {7, 3} and start 20, source chunk 7 becomes 20 and chunk 3 becomes 21. The
// source numbers must be distinct, since slot holds one target for each.
std::uint64_t Bm25Index::index_copied_chunks(const store::Store& store, const Bm25Index& source,
                                             std::span<const std::uint32_t> copied, std::uint32_t start) {
  const auto end = static_cast<std::uint32_t>(start + copied.size());
  begin_indexing(start, end);
  // Each source chunk's slot among the copies; terms come in ascending order,
  // so each copy's list is sorted as analysis sorts it.
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> slot(source.chunk_terms.size(), kNone);
  std::vector<Analysed> copies(copied.size());
  for (std::uint32_t i = 0; i < copied.size(); ++i) {
    const std::uint32_t s = copied[i];
    if (s < slot.size()) slot[s] = i;
    copies[i].length = s < source.chunk_terms.size() ? source.chunk_terms[s] : 0;
    copies[i].heading = s < source.heading_terms.size() ? source.heading_terms[s] : 0;
  }
  source.postings.for_each_term([&](std::string_view term, const PostingList& list) {
    list.for_each([&](const Posting& p) {
      if (p.chunk >= slot.size() || slot[p.chunk] == kNone) return;
      // Both ends are clamped to the positions the source holds, so a posting that points beyond
      // them yields a shorter or empty list.
      const std::size_t a = std::min<std::size_t>(p.first_position, source.positions.size());
      const std::size_t b = std::min<std::size_t>(a + p.frequency, source.positions.size());
      copies[slot[p.chunk]].terms.emplace_back(
          std::string(term), std::vector<std::uint32_t>(source.positions.begin() + static_cast<std::ptrdiff_t>(a),
                                                        source.positions.begin() + static_cast<std::ptrdiff_t>(b)));
    });
  });
  std::uint64_t new_terms = 0;
  for (std::uint32_t i = 0; i < copies.size(); ++i) take_chunk(start + i, copies[i], new_terms);
  chunk_count = store.chunk_count();
  postings.compact();
  return new_terms;
}

void Bm25Index::start_recording() {
  if (!recording_) recording_.emplace();
}

// Recording stays on, with a fresh recording in place of the one taken. No value means that
// recording was off or that no indexing run began since the last drain.
std::optional<LexicalRecording> Bm25Index::drain_recording() {
  if (!recording_) return std::nullopt;
  PendingRecording taken = std::move(*recording_);
  recording_.emplace();
  if (!taken.indexed) return std::nullopt;
  return std::move(taken.material);
}

// Lengths are set but total_terms is added to, so a delta may be applied only once to an index.
void Bm25Index::apply_lexical_delta(const LexicalRecording& d) {
  if (chunk_terms.size() < d.end) chunk_terms.resize(d.end, 0);
  if (heading_terms.size() < d.end) heading_terms.resize(d.end, 0);
  for (std::size_t j = 0; j < d.chunk_terms.size(); ++j) {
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
  // Taken before the insert: with 100 positions already here, a recorded offset of 5 becomes 105.
  const std::uint64_t base = positions.size();
  positions.insert(positions.end(), d.positions.begin(), d.positions.end());
  for (const RecordedPosting& p : d.postings) {
    postings.push(p.term, Posting{p.chunk, saturating_u32(base + p.first_position), p.frequency});
  }
  chunk_count = std::max<std::uint64_t>(chunk_count, d.end);
  postings.compact();
}

}  // namespace qv::core::bm25
