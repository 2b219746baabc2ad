#pragma once
// How each value of a loaded legacy index becomes a column value of the
// migrated database: the copy writes these values and the verification
// digests them, so both sides agree by construction.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "retrieval/store/store.h"
#include "retrieval/vectors/vector_set.h"

namespace qv::migrate_program {

using retrieval::store::Store;

// The source dictionary text; empty when the id names none.
std::string document_source(const Store& store, std::uint32_t document);
std::optional<std::string> document_space_key(const Store& store, std::uint32_t document);
std::optional<std::string> document_author(const Store& store, std::uint32_t document);
std::optional<std::string> document_author_id(const Store& store, std::uint32_t document);

// Label texts of the document's label range (ids outside the dictionary skipped).
std::vector<std::string> document_labels(const Store& store, std::uint32_t document);
// (name, value) pairs of the attribute range; pairs naming nothing skipped.
std::vector<std::pair<std::string, std::string>> document_attributes(const Store& store, std::uint32_t document);
// The names of the set flag bits, in dictionary order.
std::vector<std::string> document_flags(const Store& store, std::uint32_t document);

// The heading texts joined with " > "; empty when there are none.
std::string chunk_heading(const Store& store, std::uint32_t chunk);
// The chunk's text; empty when it cannot be served or is not UTF-8.
std::string chunk_content(const Store& store, std::uint32_t chunk);
// Entry i of the chunk external-id list, empty past its end.
std::string chunk_external_id(const Store& store, std::uint32_t chunk);
// "0" for a chunk of a tombstoned document, else "1".
std::string_view chunk_live(const Store& store, std::uint32_t chunk);
// Each float as its 4 little-endian IEEE-754 bytes, in order.
std::vector<std::uint8_t> float_blob(std::span<const float> values);
// The vector as 4 little-endian bytes a float, when dims is not 0 and the
// set holds vector i.
std::optional<std::vector<std::uint8_t>> chunk_vector_blob(const retrieval::vectors::VectorSet& vectors,
                                                           std::uint64_t dims, std::uint32_t chunk);

// What the source holds, counted as the migrated tables should count it.
struct SourceCounts {
  std::uint64_t documents = 0;
  std::uint64_t chunks = 0;
  std::uint64_t labels = 0;      // every id in a well-formed label range
  std::uint64_t attributes = 0;  // every pair in a well-formed attribute range
  std::uint64_t flags = 0;       // set bits
};
SourceCounts source_counts(const Store& store);

}  // namespace qv::migrate_program
