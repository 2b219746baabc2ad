#pragma once
// Copying a loaded legacy index into the staged database: documents (with
// their labels, attributes and flags), chunks and search rows, each in
// transactions of 512 records with a `copied` manifest line after each.

#include <cstdint>
#include <expected>
#include <string>

#include "engine/connect.h"
#include "manifest.h"
#include "retrieval/store/store.h"
#include "retrieval/vectors/vector_set.h"

namespace qv::migrate_program {

inline constexpr std::uint64_t kCopyBatch = 512;

// Each gives the position the copy reached (the record count, or the
// resume point when that is larger) or the failure's text.
std::expected<std::uint64_t, std::string> copy_documents(connect::Connection& connection,
                                                         const retrieval::store::Store& store, Manifest& manifest);
std::expected<std::uint64_t, std::string> copy_chunks(connect::Connection& connection,
                                                      const retrieval::store::Store& store, Manifest& manifest);
std::expected<std::uint64_t, std::string> copy_search_rows(connect::Connection& connection,
                                                           const retrieval::store::Store& store,
                                                           const retrieval::vectors::VectorSet& vectors,
                                                           std::uint64_t dims, Manifest& manifest);

}  // namespace qv::migrate_program
