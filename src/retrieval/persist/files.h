#pragma once
// The five files of an index generation: each the 13-byte header with its
// section kind, then its body.

#include <memory>
#include <optional>

#include "base/result.h"
#include "retrieval/bm25/bm25_index.h"
#include "retrieval/hnsw/graph.h"
#include "retrieval/index/index.h"
#include "retrieval/persist/io.h"
#include "retrieval/store/store.h"
#include "retrieval/vectors/vector_set.h"
#include "vfs/contract.h"

namespace qv::retrieval::persist {

// Each creates the file at `path`, writes header and body through a 1 MiB
// buffer, flushes and syncs it.
Result<void> write_store(Vfs& vfs, const DbPath& path, const store::Store& store);
Result<void> write_vectors(Vfs& vfs, const DbPath& path, const vectors::VectorSet& vectors);
Result<void> write_config(Vfs& vfs, const DbPath& path, const index::Index& index);
Result<void> write_graph(Vfs& vfs, const DbPath& path, const index::Index& index);
Result<void> write_lexical(Vfs& vfs, const DbPath& path, const index::Index& index);

// The bodies, after the header. The store keeps `file` for its text.
Result<store::Store> read_store_body(FileReader& in);
Result<vectors::VectorSet> read_vectors_body(FileReader& in, distance::Metric metric, bool resident);
Result<index::IndexConfig> read_config_body(FileReader& in);
Result<hnsw::Hnsw> read_graph_body(FileReader& in, const hnsw::HnswParams& params);
Result<bm25::Bm25Index> read_lexical_body(FileReader& in);

// "the vector file ended before the set did" when a stored vector cannot be
// read back: an index is never saved with substitutes.
Result<void> write_vector_values(FileWriter& out, const vectors::VectorSet& vectors);

// Appends a u64 count and the values as little-endian f32 (segment deltas).
void write_vector_f32(std::vector<std::uint8_t>& out, std::span<const float> values);

}  // namespace qv::retrieval::persist
