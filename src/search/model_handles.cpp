#include "search/model_handles.h"

#include "core/error.h"
#include "core/install/install.h"
#include "core/model/manifest.h"
#include "core/model/text_file.h"
#include "core/residency/residency.h"
#include "search/refusals.h"

namespace qv::search::embed {

namespace {

template <class Session>
ModelHandle<Session> set_up(std::string_view name, core::model::ModelManifest (*built_in)()) {
  ModelHandle<Session> handle;
  auto dir = core::install::model_dir(name);
  if (!dir) return handle;
  auto manifest = core::model::ModelManifest::read(*dir);
  const core::model::ModelManifest m = manifest ? std::move(*manifest) : built_in();
  auto options = core::embed_onnx::OnnxOptions::with_configured_machine(core::embed_onnx::OnnxOptions::for_model(m));
  if (!options) {
    handle.state = HandleState::Failed;
    handle.failure = core::text_of(options.error());
    return handle;
  }
  handle.state = HandleState::Ready;
  handle.cuda = options->device.is_cuda();
  handle.session = core::residency::Managed<Session>::create(*dir, m.model_file, std::move(*options),
                                                             core::residency::Residency::configured());
  return handle;
}

}  // namespace

const ModelHandle<core::embed_onnx::OnnxEmbedder>& embedder_handle() {
  static const auto handle =
      set_up<core::embed_onnx::OnnxEmbedder>(embed_refusal::kEmbeddingModel, &core::model::ModelManifest::nomic_v1_5);
  return handle;
}

const ModelHandle<core::rerank_onnx::OnnxReranker>& reranker_handle() {
  static const auto handle = set_up<core::rerank_onnx::OnnxReranker>(
      embed_refusal::kRerankerModel, &core::model::ModelManifest::gte_reranker_modernbert_base);
  return handle;
}

const CounterHandle& token_counter_handle() {
  static const CounterHandle handle = [] {
    CounterHandle h;
    auto dir = core::install::model_dir(embed_refusal::kEmbeddingModel);
    if (!dir) return h;
    const DbPath file = dir->join("tokenizer.json");
    auto counter = [&]() -> Result<core::embed_onnx::TokenCounter> {
      QV_TRY(std::string text, core::model::read_text_file(file));
      return core::embed_onnx::token_counter_from_json(text);
    }();
    if (!counter) {
      h.state = HandleState::Failed;
      h.failure = "loading " + file.display() + ": " + core::text_of(counter.error());
      return h;
    }
    h.state = HandleState::Ready;
    h.counter.emplace(std::move(*counter));
    return h;
  }();
  return handle;
}

}  // namespace qv::search::embed
