/*
 * Puts the retrieval index behind the adapter's calls: changes are forwarded to index_, and a
 * search is translated into its filter, branches and candidate count, then its hits are mapped
 * back to document keys. Failures from append, replace and search pass through converted().
 */
#include "search/retrieval_index.h"

#include <limits>

#include "retrieval/error.h"
#include "ext/vtab/argument_text.h"
#include "search/error.h"

namespace qv::search {

namespace {

// Only the text survives: whatever code the retrieval error had, the caller sees code::kError.
DbError converted(const DbError& e) { return error(code::kError, retrieval::text_of(e)); }

}  // namespace

// Bit 1 means there is no vector, bit 2 no text beyond white space. A vector with text "  " gives
// 2, and 3 means there is nothing to search by. search() casts the number to Branches, so the
// values must agree with that enum.
std::uint8_t adapter::branches_for(const RetrievalQuery& query) {
  std::uint8_t b = 0;
  if (query.vector.empty()) b |= 1;
  if (vtab::trim_unicode_space(query.text).empty()) b |= 2;
  return b;
}

void IndexAdapter::build() { index_.commit(); }

Result<std::size_t> IndexAdapter::append(std::vector<retrieval::store::NewChunk> chunks, const retrieval::index::Vectors& vectors,
                                         std::size_t) {
  auto r = index_.append(std::move(chunks), vectors);
  if (!r) return fail(converted(r.error()));
  return r->chunks;
}

Result<std::size_t> IndexAdapter::replace(std::string_view source, std::string_view document,
                                          std::vector<retrieval::store::NewChunk> chunks,
                                          const retrieval::index::Vectors& vectors, std::size_t) {
  auto r = index_.replace_document(source, document, std::move(chunks), vectors);
  if (!r) return fail(converted(r.error()));
  return r->chunks;
}

bool IndexAdapter::tombstone(std::string_view source, std::string_view document) {
  return index_.tombstone(source, document);
}

Result<std::vector<RetrievalHit>> IndexAdapter::search(const RetrievalQuery& query) const {
  retrieval::filter::Filter filter;
  filter.include_deleted = query.filter_flag;
  const retrieval::filter::CompiledFilter compiled = index_.compile(filter);
  const std::uint8_t branches = adapter::branches_for(query);
  if (branches == 3) return std::vector<RetrievalHit>{};
  std::optional<std::size_t> candidates;
  // Only a stated recall of 1 or more lifts the candidate count to the largest size_t. A recall of
  // 0.9 leaves it unset, just as if none had been given.
  if (query.recall_given && query.recall >= 1.0f) candidates = std::numeric_limits<std::size_t>::max();
  // A k of 0 asks for one hit.
  const std::size_t k = query.k == 0 ? 1 : static_cast<std::size_t>(query.k);
  auto found = index_.search_branches(query.text, query.vector, compiled, k, candidates,
                                      static_cast<retrieval::index::Branches>(branches));
  if (!found) return fail(converted(found.error()));
  const auto& s = index_.store();
  std::vector<RetrievalHit> hits;
  for (const auto& h : found->hits) {
    std::string key;
    // Both indexes are checked before use; a hit that fails either check stays in the results with
    // an empty key.
    if (h.chunk < s.chunks.size() && s.chunks[h.chunk].document < s.documents.size()) {
      key = s.documents[s.chunks[h.chunk].document].external_id;
    }
    hits.push_back({std::move(key), h.score, h.relevance, static_cast<std::uint8_t>(h.origin)});
  }
  return hits;
}

}  // namespace qv::search
