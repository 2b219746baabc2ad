#pragma once
// The refusals with which the search table reports what a model-backed
// request lacks: each sets the message, the detail and the requirement.

#include <string>

#include "base/error.h"

namespace qv::search::embed_refusal {

inline constexpr std::string_view kRerankerModel = "gte-reranker-modernbert-base";
inline constexpr std::string_view kEmbeddingModel = "nomic-embed-text-v1.5";
inline constexpr std::string_view kModelDirVariable = "QUORVANDEL_ONNX_DIR";

inline constexpr std::string_view kDeviceVariable = "QUORVANDEL_EMBED_DEVICE";

DbError no_model();
DbError model_would_not_run(std::string_view failure);
DbError no_reranker();
DbError cuda_would_not_start(std::string_view function, std::string_view failure);
DbError reranker_would_not_run(std::string_view failure);
DbError nothing_to_rerank();
// Code 21 with the text as message and detail.
DbError misuse_error(std::string text);

}  // namespace qv::search::embed_refusal
