/*
 * Turns search hits into passages, has the reranker session score them against the question, and
 * returns the hits in score order. Hits, passages and scores are matched by position alone, so
 * each step up to order_by_score has to keep the same order and count.
 */
#include "search/rerank_search.h"

#include <algorithm>
#include <cmath>

#include "retrieval/error.h"
#include "search/model_handles.h"
#include "search/refusals.h"

namespace qv::search::rerank_search {

std::string passage_of(const Options& options, const std::vector<std::string>& columns) {
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // A skipped column adds no line feed either: texts "a", "" and "b" give "a", one line feed,
    // "b".
    if (options.is_facet(i) || columns[i].empty()) continue;
    if (!first) out += '\n';
    out += columns[i];
    first = false;
  }
  return out;
}

std::vector<Hit> order_by_score(std::vector<Hit> hits, std::span<const float> scores, std::size_t limit) {
  const std::size_t m = std::min(hits.size(), scores.size());
  hits.resize(m);
  for (std::size_t i = 0; i < m; ++i) hits[i].score = scores[i];
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    // A NaN compares false with everything, which would break the strict weak ordering
    // std::stable_sort requires. Here NaNs tie with each other and follow every number: 0.2, NaN,
    // 0.9 becomes 0.9, 0.2, NaN.
    if (std::isnan(a.score) || std::isnan(b.score)) return !std::isnan(a.score) && std::isnan(b.score);
    return a.score > b.score;
  });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

Result<std::vector<Hit>> rerank_hits(vtab::ModuleHost& host, const store::Store& store, const Options& options,
                                     std::string_view question, std::vector<Hit> hits, std::size_t limit) {
  const auto& handle = embed::reranker_handle();
  if (handle.state == embed::HandleState::NotInstalled) return fail(embed_refusal::no_reranker());
  if (handle.state == embed::HandleState::Failed) return fail(embed_refusal::reranker_would_not_run(handle.failure));
  // The cut follows the incoming order, and hits past the depth are dropped, not appended
  // unscored: 200 hits with no rerank_depth leave 60, even under a limit of 100.
  const std::size_t n = std::min<std::size_t>(hits.size(), options.rerank_depth.value_or(kDefaultDepth));
  if (n == 0) return std::vector<Hit>{};
  hits.resize(n);
  std::vector<std::string> passages;
  for (const Hit& h : hits) {
    QV_TRY(auto row, store.read_row(host, h.rowid));
    // A row that is not found still gets an empty passage, which keeps later passages in step with
    // their hits.
    passages.push_back(row ? passage_of(options, row->columns) : std::string());
  }
  // Built only once passages has stopped growing, because a reallocation could leave the views
  // dangling.
  const std::vector<std::string_view> views(passages.begin(), passages.end());
  auto scores = handle.session->call([&](const models::rerank_onnx::OnnxReranker& r) {
    return r.score(question, std::span<const std::string_view>(views));
  });
  if (!scores) {
    const std::string why = retrieval::text_of(scores.error());
    return fail(handle.cuda ? embed_refusal::cuda_would_not_start("rerank", why) : embed_refusal::reranker_would_not_run(why));
  }
  return order_by_score(std::move(hits), *scores, limit);
}

}  // namespace qv::search::rerank_search
