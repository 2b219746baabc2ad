/*
 * Pins the model types to the embedding and residency concepts at compile time and supplies the
 * task prefixes. The precomputed embedder refuses both embedding calls with one shared error; its
 * real work is fitting existing vectors to a width.
 */
#include "models/embed/embedder.h"

#include <algorithm>

#include "retrieval/distance/distance.h"
#include "models/embed_onnx/embedder.h"
#include "models/error.h"
#include "models/rerank_onnx/reranker.h"
#include "models/residency/managed.h"

namespace qv::models::embed {

static_assert(Embedder<PrecomputedEmbedder>);
static_assert(Embedder<embed_onnx::OnnxEmbedder>);
static_assert(residency::Session<embed_onnx::OnnxEmbedder>);
static_assert(residency::Session<rerank_onnx::OnnxReranker>);

namespace {
constexpr const char* kPrecomputed = "PrecomputedEmbedder holds existing vectors and cannot embed new text";
}

std::string query_prefix(std::string_view text) { return "search_query: " + std::string(text); }
std::string document_prefix(std::string_view text) { return "search_document: " + std::string(text); }

Result<Embedding> PrecomputedEmbedder::embed_query(std::string_view) const { return fail(error(kPrecomputed)); }

Result<std::vector<Embedding>> PrecomputedEmbedder::embed_documents(std::span<const std::string>) const {
  return fail(error(kPrecomputed));
}

Embedding PrecomputedEmbedder::narrow(std::span<const float> vector) const {
  // Copied unscaled, so this path keeps whatever length the caller's vector had.
  if (vector.size() == width_) return Embedding(vector.begin(), vector.end());
  // Shorter vectors are not padded: 512 values for a width of 768 stay 512, but are still scaled.
  Embedding out(vector.begin(), vector.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(vector.size(), width_)));
  retrieval::distance::normalize(out);
  return out;
}

}  // namespace qv::models::embed
