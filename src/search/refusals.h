#pragma once
// The refusals with which the search table reports what a model-backed
// request lacks: each sets the message, the detail and the requirement.

#include <string>

#include "base/error.h"

namespace qv::search::embed_refusal {

inline constexpr std::string_view kRerankerModel = "gte-reranker-modernbert-base";
inline constexpr std::string_view kEmbeddingModel = "nomic-embed-text-v1.5";
inline constexpr std::string_view kModelDirVariable = "QUORVANDEL_ONNX_DIR";

DbError no_reranker();
DbError reranker_would_not_run(std::string_view failure);
DbError nothing_to_rerank();

}  // namespace qv::search::embed_refusal
