#pragma once
// The seam through which text becomes embedding vectors: any type with
// embed_query and embed_documents, used through templates; the fixed task
// prefixes; and the embedder that stands for vectors computed elsewhere.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::models::embed {

using Embedding = std::vector<float>;

template <class E>
concept Embedder = requires(const E& e, std::string_view text, std::span<const std::string> texts) {
  { e.embed_query(text) } -> std::same_as<Result<Embedding>>;
  { e.embed_documents(texts) } -> std::same_as<Result<std::vector<Embedding>>>;
};

// "search_query: " then the text.
std::string query_prefix(std::string_view text);
// "search_document: " then the text.
std::string document_prefix(std::string_view text);

class PrecomputedEmbedder {
 public:
  explicit PrecomputedEmbedder(std::uint64_t width) : width_(width) {}
  Result<Embedding> embed_query(std::string_view text) const;
  Result<std::vector<Embedding>> embed_documents(std::span<const std::string> texts) const;
  // A vector of the target width is returned as it is; any other is cut to
  // the width and scaled to unit length.
  Embedding narrow(std::span<const float> vector) const;
  std::uint64_t width() const { return width_; }

 private:
  std::uint64_t width_;
};

}  // namespace qv::models::embed
