#pragma once
// The three model handles of a process (the embedder, its token counter and
// the reranker), each set up once on first use and kept unchanged for the
// life of the process: ready, not installed, or failed with its text.

#include <memory>
#include <optional>
#include <string>

#include "models/embed_onnx/embedder.h"
#include "models/rerank_onnx/reranker.h"
#include "models/residency/managed.h"

namespace qv::search::embed {

enum class HandleState : std::uint8_t { Ready = 0, NotInstalled = 1, Failed = 2 };

template <class Session>
struct ModelHandle {
  HandleState state = HandleState::NotInstalled;
  std::shared_ptr<models::residency::Managed<Session>> session;
  bool cuda = false;
  std::string failure;
};

struct CounterHandle {
  HandleState state = HandleState::NotInstalled;
  std::optional<models::embed_onnx::TokenCounter> counter;
  std::string failure;
};

const ModelHandle<models::embed_onnx::OnnxEmbedder>& embedder_handle();
const ModelHandle<models::rerank_onnx::OnnxReranker>& reranker_handle();
const CounterHandle& token_counter_handle();

}  // namespace qv::search::embed
