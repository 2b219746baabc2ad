#pragma once
// The operations on segments and generations that syncs, merges and the
// merge cache are built from: the live segment list, a row as the chunk the
// retrieval index stores, builds from a batch of changes or from every row,
// loading a generation with its chain of deltas, folding one segment's index
// into another, and the row ids a merge leaves dead. They read stored data
// through the store and write nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "retrieval/index/index.h"
#include "retrieval/persist/segment_delta.h"
#include "search/index_configuration.h"
#include "search/encoding.h"
#include "search/options.h"
#include "search/store.h"

namespace qv::search::merge {

// The source of every document a search table puts into its index.
inline constexpr std::string_view kSource = "quorvandel_search";

struct BatchBuild {
  retrieval::index::Index index;
  std::vector<std::int64_t> dead;  // ascending
  std::size_t chunks = 0;
};

struct RowsBuild {
  retrieval::index::Index index;
  std::uint64_t rows = 0;
};

struct FoldRecord {
  std::size_t appended = 0;
  std::vector<retrieval::persist::DeltaPut> upserted;
  std::vector<std::pair<std::string, std::string>> tombstoned;
};

// One input of a merge: its dead ids and the live row ids of its index.
struct MergeInput {
  std::vector<std::uint64_t> dead_ids;
  std::vector<std::int64_t> live_ids;
};

Result<std::vector<Segment>> live_segments(vtab::ModuleHost& host, const store::Store& store);
retrieval::store::NewChunk chunk_of(std::int64_t id, const Row& row, const Options& options);
Result<std::vector<float>> embedding_of(const Row& row, std::uint64_t dims);
// A chunk key as a row id: an optional sign and decimal digits that fit.
std::optional<std::int64_t> row_id_of(std::string_view key);
// The row id of every live chunk, in chunk order.
std::vector<std::int64_t> live_ids_of(const retrieval::index::Index& index);
// An empty, committed index of the table's configuration.
retrieval::index::Index empty_index(const Options& options);

Result<BatchBuild> build_segment_from_batch(vtab::ModuleHost& host, const store::Store& store, const Options& options,
                                            const std::vector<DeltaEntry>& entries);
Result<RowsBuild> build_from_rows(vtab::ModuleHost& host, const store::Store& store, const Options& options);

// `room_for` vectors more fit in a packed index's vector set before it grows.
Result<retrieval::index::Index> load_generation(vtab::ModuleHost& host, const store::Store& store, const Options& options,
                                           std::uint64_t generation, bool complete, std::size_t room_for = 0);
Result<retrieval::index::Index> load_segment(vtab::ModuleHost& host, const store::Store& store, const Options& options,
                                        std::uint64_t generation, std::size_t room_for = 0);
Result<retrieval::index::Index> load_segment_resumable(vtab::ModuleHost& host, const store::Store& store,
                                                  const Options& options, std::uint64_t generation);
Result<void> check_generation_metric(const retrieval::index::Index& index, const Options& options);
Result<void> restore_facets(vtab::ModuleHost& host, const store::Store& store, const Options& options,
                            retrieval::index::Index& index);

// The live chunks of an index as new chunks of another, with their vectors
// (unless left out) and their chunk numbers in the source.
struct LiveCopies {
  std::vector<retrieval::store::NewChunk> chunks;
  retrieval::index::Vectors vectors;
  std::vector<std::uint32_t> copied;
};
LiveCopies live_copies(const retrieval::index::Index& source, bool with_vectors = true);

Result<FoldRecord> fold_segment_recording(retrieval::index::Index& target, const retrieval::index::Index& source,
                                          const std::vector<std::uint64_t>& dead);
Result<std::size_t> fold_segment(retrieval::index::Index& target, const retrieval::index::Index& source,
                                 const std::vector<std::uint64_t>& dead);
std::vector<std::int64_t> dead_after_merge(const retrieval::index::Index& merged, const std::vector<MergeInput>& inputs);
// The generation and the generations its deltas build on, in order.
Result<std::vector<std::uint64_t>> chain_ids(vtab::ModuleHost& host, const store::Store& store,
                                             std::uint64_t generation);

}  // namespace qv::search::merge
