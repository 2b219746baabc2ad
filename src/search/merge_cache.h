#pragma once
// The index a search runs over: the live segments folded together, oldest
// first, with the change-log entries no segment covers applied on top. It is
// assembled once and kept, shared by a table and its cursors; before every
// search it is checked against the segment list and the log, so a changed
// segment list reassembles it and new log entries are applied in place.
//
// Assembling links no vector into a graph: the folded index keeps the oldest
// segment's stored graph, every later segment is kept beside it as a layer
// whose own stored graph answers for its rows, and the log's rows, few, are
// compared with the query one by one. Only an index of no segment or one
// links the log's rows into its graph, as they come.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "retrieval/index/index.h"
#include "search/encoding.h"
#include "search/options.h"
#include "search/search_query.h"
#include "search/store.h"

namespace qv::search::merge {

// A later segment kept beside the folded index, whose graph finds its rows.
struct Layer {
  static constexpr std::uint32_t kNone = UINT32_MAX;
  retrieval::index::Index index;
  std::vector<std::uint32_t> folded;  // by the layer's chunk: the folded index's chunk, or kNone
};

// Folded chunks the folded index's lexical index has not taken in yet: a
// layer's copies, whose postings come from the layer, or rows of the log,
// tokenised when they go in.
struct UnindexedRun {
  static constexpr std::size_t kLog = SIZE_MAX;
  std::uint32_t first = 0, end = 0;
  std::size_t layer = kLog;
  std::vector<std::uint32_t> copied;  // with a layer: its chunk for each folded chunk of the run
};

struct Cached {
  retrieval::index::Index index;  // every row, its graph over the oldest segment's
  std::vector<Layer> layers;
  // With layers, the folded chunks from here on are in no graph.
  std::size_t loose_from = 0;
  std::vector<std::uint64_t> segments;  // generations, ascending
  std::vector<DeltaEntry> applied;
  std::uint64_t rows = 0;
  std::uint64_t stored_nodes = 0;  // the folded graph's nodes as the oldest segment stored them
  // Past the oldest segment's rows the folded index holds its chunks in the
  // store and the vectors only, until a search with text needs them
  // (index_lexically): a table searched by vector alone never pays for them.
  std::vector<UnindexedRun> unindexed;  // ascending, adjacent
};

// Takes every unindexed run into the folded index's lexical index, in chunk
// order, so that it holds what folding the layers eagerly would have made.
Result<void> index_lexically(Cached& cached);

class Cache {
 public:
  void forget();
  Result<std::vector<Hit>> search(vtab::ModuleHost& host, const store::Store& store, const Options& options,
                                  const SearchQuery& query);
  Result<std::uint64_t> live_rows(vtab::ModuleHost& host, const store::Store& store, const Options& options);
  // Brings the cached index up to date (the caller holds the lock); whether
  // it had to be assembled again from the segments.
  static Result<bool> refresh(std::optional<Cached>& cached, vtab::ModuleHost& host, const store::Store& store,
                              const Options& options);
  // How many times the index was assembled from the segments (for tests of reuse).
  std::uint64_t assemblies() const { return assemblies_; }
  // How many vectors were linked into a graph in building it (for tests that
  // an assembly rebuilt no graph).
  std::uint64_t linked_vectors() const { return linked_; }
  // The assembled index as the last search left it, none before the first
  // (for measuring the table's own cost against the index's; not locked).
  const Cached* assembled() const { return cached_ ? &*cached_ : nullptr; }

 private:
  template <class Body>
  auto locked(Body body) -> decltype(body());
  // refresh of the cache's own index, counted; the index is dropped when it fails.
  Result<bool> refresh_counted(vtab::ModuleHost& host, const store::Store& store, const Options& options);

  std::mutex mutex_;
  std::optional<Cached> cached_;
  bool poisoned_ = false;
  std::uint64_t assemblies_ = 0;
  std::uint64_t linked_ = 0;
};

// A search of an assembled index: the vector branch over its graphs and
// loose rows, the lexical branch over the folded index, fused. A search with
// text needs every run indexed lexically first.
Result<retrieval::index::SearchExplanation> search_assembled(const Cached& cached, const Options& options,
                                                             std::string_view text, std::span<const float> vector,
                                                             const retrieval::filter::Filter& filter, std::size_t k,
                                                             std::optional<std::size_t> ef,
                                                             retrieval::index::Branches branches);

// How log rows join an index: into its graph and lexical index, into the
// lexical index only, or into the store and the vectors only.
enum class Joining : std::uint8_t { Linked, Unlinked, StoredOnly };

// Applies log entries to an index: the last operation per row, each row
// tombstoned and the written ones appended in one call; the number appended.
Result<std::size_t> apply_deltas(retrieval::index::Index& index, vtab::ModuleHost& host, const store::Store& store,
                                 const Options& options, const std::vector<DeltaEntry>& entries,
                                 Joining joining = Joining::Linked);

}  // namespace qv::search::merge
