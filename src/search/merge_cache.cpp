/*
 * Keeps one searchable index assembled in memory from the stored segments and the change log, and
 * answers searches from it. The oldest segment becomes the folded index; later ones are copied
 * into its store and also kept as layers for their graphs, and log rows are added last. Each
 * search or row count first refreshes the cache under its lock, extending it when only the log has
 * grown and assembling it again otherwise. Lexical postings of folded rows wait until a text
 * search needs them.
 */
#include "search/merge_cache.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "retrieval/error.h"
#include "retrieval/unicode.h"
#include "search/error.h"
#include "search/segments.h"

namespace qv::search::merge {

namespace {

// The answer of search and live_rows after an exception has escaped from work done under the lock.
DbError poisoned() { return error(code::kError, sentence("the index cache is poisoned")); }

std::uint64_t rows_of(const retrieval::index::Index& index) {
  const auto& s = index.store();
  const std::uint64_t chunks = s.chunk_count();
  // Capped at the chunk count so that the subtraction cannot wrap around to a huge number.
  const std::uint64_t dead = std::min<std::uint64_t>(s.deleted_chunk_count, chunks);
  return chunks - dead;
}

// Empty text is blank too. The loop has no step of its own, since next moves i past the code point
// it reads.
bool blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!retrieval::unicode::is_white_space(retrieval::unicode::next(text, i))) return false;
  }
  return true;
}

// Applies the table's fusion choice to an assembled index, with the same constants as
// configuration(), so the two have to change together. Without Rrf or a given weight the index
// keeps the fusion it has.
void set_fusion(retrieval::index::Index& index, const Options& options) {
  retrieval::rank::AdaptiveWeights fixed;
  fixed.base = 0.35f;
  fixed.out_of_vocabulary_gain = 0;
  fixed.identifier_gain = 0;
  fixed.separation_gain = 0;
  fixed.coverage_gain = 0;
  fixed.floor = 0.05f;
  fixed.ceiling = 0.95f;
  if (options.fusion == options::FusionChoice::Rrf) {
    index.set_fusion(retrieval::rank::Fusion::rrf(60.0f), false, fixed);
  } else if (options.fusion == options::FusionChoice::Weighted && options.vector_weight) {
    index.set_fusion(retrieval::rank::Fusion::minmax(static_cast<float>(*options.vector_weight) / 1000.0f), false, fixed);
  }
}

// An index without a graph counts as having no nodes, which puts it last among the walks and makes
// growth count from zero.
std::uint64_t graph_nodes(const retrieval::index::Index& index) {
  return index.graph() ? index.graph()->node_count() : 0;
}

// Folds a later segment's live rows into the folded index's store and
// vectors, and keeps the segment beside it as the next layer, whose graph
// finds them; their lexical postings wait in `unindexed`.
Result<void> fold_as_layer(Cached& cached, retrieval::index::Index segment, const std::vector<std::uint64_t>& dead) {
  retrieval::index::Index& folded = cached.index;
  // Taken before the segment is moved into the layer on the next line. copied[i] is the number,
  // within the segment, of the chunk that chunks[i] was copied from.
  LiveCopies copies = live_copies(segment, false);
  Layer layer{std::move(segment), {}};
  // Maps the layer's chunk numbers to the folded index's. Chunks that are not copied keep kNone,
  // and nearest drops hits on them.
  layer.folded.assign(layer.index.store().chunk_count(), Layer::kNone);
  // Copies are appended in order, so copy i gets number first + i. With 100 chunks in the folded
  // index and chunks 0 and 2 copied, the map reads 100, kNone, 101.
  const std::size_t first = folded.store().chunk_count();
  for (std::size_t i = 0; i < copies.chunks.size(); ++i) {
    // The older copy of the row is removed before the new one is appended under the same external
    // id; tombstoning afterwards could hit the new copy as well.
    folded.tombstone(kSource, copies.chunks[i].external_id);
    layer.folded[copies.copied[i]] = static_cast<std::uint32_t>(first + i);
  }
  if (!copies.chunks.empty()) {
    auto appended = folded.append_store_and_vector_copies(std::move(copies.chunks), layer.index.vectors(), copies.copied);
    if (!appended) return fail(error(code::kError, retrieval::text_of(appended.error())));
    // layers.size() is the position this layer takes when it is pushed below, so the run has to be
    // recorded before that push.
    cached.unindexed.push_back({appended->first, static_cast<std::uint32_t>(appended->second), cached.layers.size(),
                                std::move(copies.copied)});
  }
  // Rows this segment records as dead may still be live in the folded index from an older segment.
  // Their ids are spelled as signed decimals, as in apply_deltas, or they would not match.
  for (std::uint64_t id : dead) folded.tombstone(kSource, std::to_string(static_cast<std::int64_t>(id)));
  cached.layers.push_back(std::move(layer));
  return {};
}

// Tombstones in each layer the rows the folded index holds elsewhere or no longer.
void settle_layers(Cached& cached) {
  // A log write or a later segment tombstones a row only in the folded index. The layer's graph
  // would go on offering the old copy and spend part of its walk on it, so the deletion is carried
  // over here.
  const auto& folded = cached.index.store();
  for (Layer& layer : cached.layers) {
    const auto& own = layer.index.store();
    for (std::uint32_t c = 0; c < layer.folded.size(); ++c) {
      const std::uint32_t f = layer.folded[c];
      // Chunks without a folded copy have nothing to compare with, and the bound check guards the
      // lookup on the next line.
      if (f == Layer::kNone || f >= folded.chunks.size()) continue;
      const std::uint32_t d = own.chunks[c].document, fd = folded.chunks[f].document;
      if (!own.documents[d].deleted && folded.documents[fd].deleted) {
        layer.index.tombstone(kSource, own.documents[d].external_id);
      }
    }
  }
}

Result<void> apply_to(Cached& cached, vtab::ModuleHost& host, const store::Store& store, const Options& options,
                      const std::vector<DeltaEntry>& entries) {
  // Read before the deltas go in, as the chunks numbered from before up to after are the ones they
  // added.
  const auto before = static_cast<std::uint32_t>(cached.index.store().chunk_count());
  // Without layers new rows are linked into the one graph. With layers they stay out of the
  // graphs, and nearest compares them one by one. If folded rows are still waiting for their
  // postings, new rows join that queue too, so that postings are taken in by chunk order.
  const Joining joining = cached.layers.empty()       ? Joining::Linked
                          : cached.unindexed.empty() ? Joining::Unlinked
                                                      : Joining::StoredOnly;
  QV_TRY_VOID(apply_deltas(cached.index, host, store, options, entries, joining));
  const auto after = static_cast<std::uint32_t>(cached.index.store().chunk_count());
  if (joining == Joining::StoredOnly && after > before) {
    UnindexedRun& last = cached.unindexed.back();
    // Neighbouring log runs are joined: a run from 100 to 105 followed by three new rows becomes
    // 100 to 108, so many small refreshes do not leave many runs.
    if (last.layer == UnindexedRun::kLog && last.end == before) {
      last.end = after;
    } else {
      cached.unindexed.push_back({before, after, UnindexedRun::kLog, {}});
    }
  }
  // Runs after the deltas, because their tombstones are what the layers have to learn of.
  settle_layers(cached);
  cached.rows = rows_of(cached.index);
  return {};
}

// Builds the cache from nothing: loads the segments, folds them oldest first and then applies the
// log entries above them. The generations are kept only for refresh to compare with.
Result<Cached> assemble(vtab::ModuleHost& host, const store::Store& store, const Options& options,
                        std::vector<Segment> segments, std::vector<std::uint64_t> generations,
                        std::vector<DeltaEntry> pending) {
  // Order decides which copy of a row survives, since each fold tombstones the copies before it.
  // Sorting by first sequence number makes the newest win.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.from_seq < b.from_seq; });
  std::vector<retrieval::index::Index> loaded;
  // The oldest segment's vectors are read into a buffer with room for every
  // later segment's rows and the log's, copied in below (as the manifest
  // counts them; the reserve below makes up for a count that is short).
  std::size_t later_chunks = 0, later_listed = pending.size();
  // Ten log entries and later segments of 500 and 200 chunks give 710. Both limits keep the sum
  // within 32 bits even if a manifest holds an absurd count.
  for (std::size_t i = 1; i < segments.size(); ++i) {
    later_listed = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::uint64_t{later_listed} + std::min<std::uint64_t>(segments[i].chunks, UINT32_MAX),
                                UINT32_MAX));
  }
  for (const Segment& s : segments) {
    // Only the first segment gets spare room, because it alone grows; the others are copied out
    // of.
    QV_TRY(retrieval::index::Index index,
           load_segment(host, store, options, s.generation, loaded.empty() ? later_listed : 0));
    if (!loaded.empty()) later_chunks += index.store().chunk_count();
    loaded.push_back(std::move(index));
  }
  std::optional<Cached> cached;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    if (!cached) {
      // Read before the index is moved from. These nodes came from storage, so refresh_counted
      // leaves them out of the nodes linked here.
      const std::uint64_t stored = graph_nodes(loaded[i]);
      cached.emplace(Cached{std::move(loaded[i]), {}, 0, {}, {}, 0, stored, {}});
      // Room for every later segment's rows and the log's, copied in below.
      cached->index.vectors_mut().reserve_more(later_chunks + pending.size());
      for (std::uint64_t id : s.dead_ids) cached->index.tombstone(kSource, std::to_string(static_cast<std::int64_t>(id)));
    } else {
      QV_TRY_VOID(fold_as_layer(*cached, std::move(loaded[i]), s.dead_ids));
    }
  }
  // A table without segments starts from an empty index, and its rows come from the log alone.
  if (!cached) cached.emplace(Cached{empty_index(options), {}, 0, {}, {}, 0, 0, {}});
  set_fusion(cached->index, options);
  // Set after the segments and before the log, so that with layers present the chunks from here on
  // are the ones no graph holds.
  cached->loose_from = cached->index.store().chunk_count();
  cached->segments = std::move(generations);
  QV_TRY_VOID(apply_to(*cached, host, store, options, pending));
  // Moved only after apply_to has read the entries. It records how far the log has been taken in,
  // which refresh relies on.
  cached->applied = std::move(pending);
  return std::move(*cached);
}

// The vector branch over the folded index's graph, each layer's graph and the
// loose chunks: the nearest `count`, best first.
Result<std::vector<retrieval::vectors::VectorHit>> nearest(const Cached& cached, const Options& options,
                                                           std::span<const float> vector,
                                                           const retrieval::filter::Filter& filter,
                                                           const retrieval::filter::CompiledFilter& compiled,
                                                           std::size_t count, std::optional<std::size_t> ef) {
  const retrieval::index::Index& folded = cached.index;
  std::vector<retrieval::vectors::VectorHit> hits;
  // Each graph's walk keeps `depth` hits, the width one walk over every row
  // would keep, and a later walk stops once its nearest candidate is farther
  // than the depth-th nearest found so far: each graph is walked as deep as
  // one graph of all the rows would be at that width. (A bound at the
  // count-th nearest cut the later walks short at any width, so recall
  // stopped rising with it.)
  const std::size_t depth = std::max(count, ef.value_or(folded.config().hnsw.ef_search));
  std::vector<float> nearest_distances;
  const auto bound = [&]() -> std::optional<float> {
    // Until depth distances are known there is no bound, since a walk cut earlier could miss rows
    // that belong among them.
    if (nearest_distances.size() < depth) return std::nullopt;
    std::nth_element(nearest_distances.begin(), nearest_distances.begin() + static_cast<std::ptrdiff_t>(depth - 1),
                     nearest_distances.end());
    // Farther distances can never set the bound again. With a depth of 3, the distances 0.5, 0.1,
    // 0.9 and 0.3 give the bound 0.5, and 0.9 is dropped.
    nearest_distances.resize(depth);
    return *std::max_element(nearest_distances.begin(), nearest_distances.end());
  };
  const auto take = [&](std::uint32_t chunk, float distance) {
    hits.push_back({chunk, distance});
    nearest_distances.push_back(distance);
  };
  // An exact table's search compares every row of the folded index at once.
  if (options.mode == options::Mode::Exact || cached.layers.empty()) {
    // Hits already carry the folded index's chunk numbers and come from one search, so neither a
    // bound nor a translation is needed.
    auto first = folded.vector_search(vector, compiled, count, ef);
    if (!first) return fail(std::move(first).error());
    hits = std::move(*first);
  } else {
    // The loose rows first (few, compared one by one), then the graphs, the
    // largest first, each walk bounded by what the ones before it found.
    std::vector<retrieval::vectors::VectorHit> loose;
    // These rows are in none of the graphs when there are layers, so leaving this loop out would
    // hide recent writes from vector searches.
    for (std::size_t c = cached.loose_from; c < folded.store().chunk_count(); ++c) {
      const auto chunk = static_cast<std::uint32_t>(c);
      if (compiled.passes(chunk, folded.store())) loose.push_back({chunk, folded.vectors().distance_to(chunk, vector)});
    }
    // Only the nearest `depth` loose rows can be among the hits or set the
    // bound (its depth-th nearest distance), so the rest are dropped before
    // they are sorted with the graphs' hits; distances that are not numbers
    // keep them all, as they do not order.
    const auto not_a_number = [](const retrieval::vectors::VectorHit& h) { return std::isnan(h.distance); };
    if (loose.size() > depth && std::none_of(loose.begin(), loose.end(), not_a_number)) {
      std::nth_element(loose.begin(), loose.begin() + static_cast<std::ptrdiff_t>(depth - 1), loose.end(),
                       retrieval::vectors::HitOrder{});
      loose.resize(depth);
    }
    for (const auto& h : loose) take(h.chunk, h.distance);
    std::vector<const Layer*> walks;
    for (const Layer& layer : cached.layers) walks.push_back(&layer);
    walks.push_back(nullptr);  // the folded index's own graph
    const auto nodes = [&](const Layer* l) { return graph_nodes(l ? l->index : folded); };
    // Stable, so graphs of equal size keep their order, with the folded index's own graph after
    // the layers.
    std::stable_sort(walks.begin(), walks.end(), [&](const Layer* a, const Layer* b) { return nodes(a) > nodes(b); });
    for (const Layer* layer : walks) {
      if (!layer) {
        auto found = folded.vector_search(vector, compiled, depth, ef, bound());
        if (!found) return fail(std::move(found).error());
        for (const auto& h : *found) take(h.chunk, h.distance);
        continue;
      }
      // The filter is compiled again for each layer because chunk and document numbers differ
      // between the stores.
      auto found = layer->index.vector_search(vector, layer->index.compile(filter), depth, ef, bound());
      if (!found) return fail(std::move(found).error());
      for (const auto& h : *found) {
        // Translates the layer's chunk number into the folded one, in which all hits have to be
        // before they are merged and ranked.
        if (h.chunk < layer->folded.size() && layer->folded[h.chunk] != Layer::kNone) {
          take(layer->folded[h.chunk], h.distance);
        }
      }
    }
  }
  std::sort(hits.begin(), hits.end(), retrieval::vectors::HitOrder{});
  std::vector<retrieval::vectors::VectorHit> out;
  for (const auto& h : hits) {
    if (out.size() >= count) break;
    // A chunk found more than once is kept only at its first, best place and does not use up the
    // count. The look-back is linear in the hits kept so far.
    if (std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.chunk == h.chunk; })) continue;
    out.push_back(h);
  }
  return out;
}

}  // namespace

// Searches an assembled index without refreshing it. Without layers the index runs its branches
// itself; with layers the vector hits are gathered by nearest and handed over to be fused with the
// lexical ones.
Result<retrieval::index::SearchExplanation> search_assembled(const Cached& cached, const Options& options,
                                                             std::string_view text, std::span<const float> vector,
                                                             const retrieval::filter::Filter& filter, std::size_t k,
                                                             std::optional<std::size_t> ef,
                                                             retrieval::index::Branches branches) {
  const retrieval::index::Index& index = cached.index;
  // Lexical results would silently lack the waiting rows, so this is refused; the caller runs
  // index_lexically first. A vector-only search does not need the postings and is let through.
  if (branches != retrieval::index::Branches::VectorOnly && !cached.unindexed.empty()) {
    return fail(error(code::kError, sentence("the assembled index has rows its lexical index has not taken in")));
  }
  const retrieval::filter::CompiledFilter compiled = index.compile(filter);
  if (cached.layers.empty()) return index.search_branches(text, vector, compiled, k, ef, branches);
  std::vector<retrieval::vectors::VectorHit> near;
  if (branches != retrieval::index::Branches::LexicalOnly) {
    // Fusion needs more than k hits to choose from, so at least the configured number of
    // candidates is gathered.
    QV_TRY(near, nearest(cached, options, vector, filter, compiled, std::max(index.config().candidates, k), ef));
  }
  return index.search_branches_with(text, std::move(near), compiled, k, branches);
}

// Takes the waiting runs into the lexical index in the order they were stored. The list is cleared
// only when all have succeeded; after a failure some runs are in while still listed, so the index
// must not be used further.
Result<void> index_lexically(Cached& cached) {
  for (const UnindexedRun& run : cached.unindexed) {
    // A folded run names the layer its rows were copied from, along with their chunk numbers
    // there. A run of log rows has no layer and passes null.
    const retrieval::index::Index* source = run.layer < cached.layers.size() ? &cached.layers[run.layer].index : nullptr;
    auto taken = cached.index.index_stored_lexically(run.first, run.end, source, run.copied);
    if (!taken) return fail(error(code::kError, retrieval::text_of(taken.error())));
  }
  cached.unindexed.clear();
  return {};
}

// Runs the body under the lock. An exception may leave the cache half changed, so it sets
// poisoned_ before passing on, and later calls refuse to use the cache. An error returned as a
// Result does not poison.
template <class Body>
auto Cache::locked(Body body) -> decltype(body()) {
  std::lock_guard lock(mutex_);
  try {
    return body();
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

// Drops the assembled index, so the next search or count builds it again. A poisoned cache is left
// as it is and goes on refusing.
void Cache::forget() {
  std::lock_guard lock(mutex_);
  if (!poisoned_) cached_.reset();
}

// Answers true when the index was assembled anew and false when the cached one was kept or
// extended. It may stop half-way with an error, after which refresh_counted drops the cache.
Result<bool> Cache::refresh(std::optional<Cached>& cached, vtab::ModuleHost& host, const store::Store& store,
                            const Options& options) {
  QV_TRY(std::vector<Segment> segments, live_segments(host, store));
  std::uint64_t covered = 0;
  std::vector<std::uint64_t> generations;
  for (const Segment& s : segments) {
    covered = std::max(covered, s.to_seq);
    generations.push_back(s.generation);
  }
  // Sorted so that the comparison with the cached list does not depend on the order of the
  // manifest.
  std::sort(generations.begin(), generations.end());
  // Between segments the log only grows (a rollback forgets the cache, a
  // new segment changes the list), so over the same segments the entries
  // from the last applied one on are all that can differ: when that entry
  // is still the log's, only those after it are read.
  if (cached && cached->segments == generations && !cached->applied.empty() && cached->applied.back().seq > covered) {
    // Starts one below the last applied entry so that this entry is read again: with 120 applied
    // last, entries above 119 are asked for and the first has to equal it. If it differs, the full
    // comparison below decides.
    QV_TRY(std::vector<DeltaEntry> tail, store.deltas_above(host, cached->applied.back().seq - 1));
    if (!tail.empty() && tail.front() == cached->applied.back()) {
      if (tail.size() == 1) return false;
      const std::vector<DeltaEntry> fresh(tail.begin() + 1, tail.end());
      QV_TRY_VOID(apply_to(*cached, host, store, options, fresh));
      cached->applied.insert(cached->applied.end(), fresh.begin(), fresh.end());
      return false;
    }
  }
  // Reads the whole log above the segments. The cache can be extended only if what it has applied
  // is an exact prefix; an empty list is one too, so a cache without log rows is extended here.
  QV_TRY(std::vector<DeltaEntry> pending, store.deltas_above(host, covered));
  if (cached && cached->segments == generations && cached->applied.size() <= pending.size() &&
      std::equal(cached->applied.begin(), cached->applied.end(), pending.begin())) {
    if (cached->applied.size() == pending.size()) return false;
    const std::vector<DeltaEntry> fresh(pending.begin() + static_cast<std::ptrdiff_t>(cached->applied.size()),
                                        pending.end());
    QV_TRY_VOID(apply_to(*cached, host, store, options, fresh));
    cached->applied = std::move(pending);
    return false;
  }
  // Released before the new index is built, so that the two are not held in memory at once.
  cached.reset();
  QV_TRY(Cached built, assemble(host, store, options, std::move(segments), std::move(generations), std::move(pending)));
  cached.emplace(std::move(built));
  return true;
}

Result<bool> Cache::refresh_counted(vtab::ModuleHost& host, const store::Store& store, const Options& options) {
  // Has to be read before the refresh, which may extend or replace the index.
  const std::uint64_t before = cached_ ? graph_nodes(cached_->index) : 0;
  auto rebuilt = refresh(cached_, host, store, options);
  if (!rebuilt) {
    // What a refresh leaves after failing part-way is not to be trusted.
    cached_.reset();
    return fail(std::move(rebuilt).error());
  }
  if (*rebuilt) ++assemblies_;
  if (cached_) {
    // Counts only nodes linked in this process. If an assembly starts from 1000 stored nodes and
    // 20 log rows are linked, linked_ grows by 20. The comparison guards the unsigned subtraction.
    const std::uint64_t now = graph_nodes(cached_->index), from = *rebuilt ? cached_->stored_nodes : before;
    if (now > from) linked_ += now - from;
  }
  return *rebuilt;
}

// Refreshes, turns the query into a filter, a walk width and a choice of branches, searches, and
// translates chunks back to row ids. A query with neither text nor vector gives no hits.
Result<std::vector<Hit>> Cache::search(vtab::ModuleHost& host, const store::Store& store, const Options& options,
                                       const SearchQuery& query) {
  return locked([&]() -> Result<std::vector<Hit>> {
    if (poisoned_) return fail(poisoned());
    QV_TRY(bool rebuilt, refresh_counted(host, store, options));
    (void)rebuilt;
    if (!cached_) return std::vector<Hit>{};
    const retrieval::index::Index& index = cached_->index;
    const std::size_t k = query.k == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(query.k, SIZE_MAX));

    retrieval::filter::Filter filter;
    for (const FacetConstraint& f : query.facets) {
      auto name = options.facet_name(f.column);
      if (!name) {
        return fail(error(code::kError, sentence("column " + std::to_string(f.column) +
                                                 " is not a facet of this table, so a search cannot rank over it")));
      }
      // One attribute filter for each constraint, each accepting any of its listed values.
      filter.attributes.push_back(retrieval::filter::AttributeFilter::any_of(*name, f.values));
    }
    std::optional<std::size_t> candidates;
    // Recall sets how wide the graph walk is, so it has no effect on an exact table. Without it
    // the configured width applies.
    if (query.recall && options.mode == options::Mode::Approximate) {
      if (*query.recall >= 1.0f) {
        candidates = std::numeric_limits<std::size_t>::max();
      } else {
        const float r = std::clamp(*query.recall, 0.0f, 0.999f);
        // The width grows as the allowed miss shrinks: recall 0.75 with k = 10 gives a factor of 4
        // and 40 candidates. The factor stops at 64, so 0.99 gives 640, and the clamp above keeps
        // the divisor from reaching zero.
        const float factor = std::min(1.0f / (1.0f - r), 64.0f);
        const float wanted = std::ceil(factor * static_cast<float>(k));
        // Converting a float beyond the range of size_t is undefined, so the limit is tested
        // before the cast.
        const std::size_t c = wanted >= static_cast<float>(std::numeric_limits<std::size_t>::max())
                                  ? std::numeric_limits<std::size_t>::max()
                                  : static_cast<std::size_t>(wanted);
        candidates = std::max(k, c);
      }
    }
    // Text made only of white space counts as no text, so with a vector beside it the search is
    // vector-only.
    const bool has_text = query.text && !blank(*query.text);
    const bool has_vector = !query.vector.empty();
    if (!has_text && !has_vector) return std::vector<Hit>{};
    const auto branches = has_text && has_vector ? retrieval::index::Branches::Both
                          : has_text             ? retrieval::index::Branches::LexicalOnly
                                                 : retrieval::index::Branches::VectorOnly;
    // Postings are made up here, at the first search that has text, so vector-only searches do not
    // pay for them.
    if (branches != retrieval::index::Branches::VectorOnly && !cached_->unindexed.empty()) {
      if (auto taken = index_lexically(*cached_); !taken) {
        // Part of the runs may be in: the cache is assembled again next time.
        cached_.reset();
        return fail(std::move(taken).error());
      }
    }
    auto found = search_assembled(*cached_, options, has_text ? *query.text : std::string(), query.vector, filter,
                                  k, candidates, branches);
    if (!found) return fail(error(code::kError, retrieval::text_of(found.error())));
    std::vector<Hit> hits;
    const auto& s = index.store();
    for (const retrieval::rank::FusedHit& h : found->hits) {
      // A chunk outside the store, or a document whose external id is not a row id, is left out,
      // so there can be fewer hits than the search found.
      if (h.chunk >= s.chunks.size()) continue;
      const std::uint32_t d = s.chunks[h.chunk].document;
      if (d >= s.documents.size()) continue;
      auto id = row_id_of(s.documents[d].external_id);
      if (!id) continue;
      hits.push_back({*id, h.score, h.relevance, h.origin});
    }
    return hits;
  });
}

// Refreshes first, so the count includes log entries written since the last search.
Result<std::uint64_t> Cache::live_rows(vtab::ModuleHost& host, const store::Store& store, const Options& options) {
  return locked([&]() -> Result<std::uint64_t> {
    if (poisoned_) return fail(poisoned());
    QV_TRY(bool rebuilt, refresh_counted(host, store, options));
    (void)rebuilt;
    return cached_ ? cached_->rows : 0;
  });
}

// Brings the index up to the log: removes the old copy of every row named and appends the current
// content of those that still exist. Returns the number of chunks appended.
Result<std::size_t> apply_deltas(retrieval::index::Index& index, vtab::ModuleHost& host, const store::Store& store,
                                 const Options& options, const std::vector<DeltaEntry>& entries, Joining joining) {
  std::vector<std::int64_t> order;
  std::unordered_map<std::int64_t, bool> last;
  for (const DeltaEntry& e : entries) {
    const std::int64_t id = static_cast<std::int64_t>(e.id);
    // The last entry for an id decides, at the place of its first. Write 7, write 8, delete 7
    // gives the order 7, 8, with 7 only removed and 8 read and appended.
    auto [it, fresh] = last.try_emplace(id, e.deleted);
    if (fresh) {
      order.push_back(id);
    } else {
      it->second = e.deleted;
    }
  }
  std::vector<retrieval::store::NewChunk> chunks;
  retrieval::index::Vectors vectors;
  for (std::int64_t id : order) {
    // Done for written and deleted rows alike, and before the append, so that a rewritten row does
    // not stay in the index twice.
    index.tombstone(kSource, std::to_string(id));
    if (last[id]) continue;
    // The log holds only a digest, so the content comes from the table as it is now. A row that is
    // gone stays removed.
    QV_TRY(auto row, store.read_row(host, id));
    if (!row) continue;
    QV_TRY(auto v, embedding_of(*row, options.dims));
    chunks.push_back(chunk_of(id, *row, options));
    vectors.push_back(std::move(v));
  }
  // The tombstones above have already taken effect, so a run of deletions ends here with nothing
  // to append.
  if (chunks.empty()) return std::size_t{0};
  // Taken before the chunks are moved into the index.
  const std::size_t count = chunks.size();
  if (joining == Joining::StoredOnly) {
    auto stored = index.append_store_and_vectors(std::move(chunks), vectors);
    if (!stored) return fail(error(code::kError, retrieval::text_of(stored.error())));
    return count;
  }
  auto appended = joining == Joining::Linked ? index.append(std::move(chunks), vectors)
                                              : index.append_unlinked(std::move(chunks), vectors);
  if (!appended) return fail(error(code::kError, retrieval::text_of(appended.error())));
  return appended->chunks;
}

}  // namespace qv::search::merge
