#pragma once
// Reranking the hits of a search by the cross-encoder: each candidate row
// becomes a passage, the reranker scores every passage for the question in
// one call, and the candidates are put in order of that score.

#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "search/options.h"
#include "search/search_query.h"
#include "search/store.h"

namespace qv::search::rerank_search {

inline constexpr std::uint64_t kDefaultDepth = 60;

// The texts of the columns that are not facets and not empty, joined by line feeds.
std::string passage_of(const Options& options, const std::vector<std::string>& columns);
Result<std::vector<Hit>> rerank_hits(vtab::ModuleHost& host, const store::Store& store, const Options& options,
                                     std::string_view question, std::vector<Hit> hits, std::size_t limit);
// Scores into hits, a stable sort highest first (a score that is not a number last), cut to the limit.
std::vector<Hit> order_by_score(std::vector<Hit> hits, std::span<const float> scores, std::size_t limit);

}  // namespace qv::search::rerank_search
