/*
 * Looks up a model's directory, works out how to run it and keeps the outcome in a function-local
 * static, so the first call does the setup and later ones return the same object. A missing
 * directory leaves the default NotInstalled, and an error is kept as text, so callers look at the
 * state before using the session or counter. The counter reads the embedder's directory on its
 * own, so one can fail while the other is ready.
 */
#include "search/model_handles.h"

#include "retrieval/error.h"
#include "models/install/install.h"
#include "models/model/manifest.h"
#include "models/model/text_file.h"
#include "models/residency/residency.h"
#include "search/refusals.h"

namespace qv::search::embed {

namespace {

template <class Session>
ModelHandle<Session> set_up(std::string_view name, models::model::ModelManifest (*built_in)()) {
  ModelHandle<Session> handle;
  auto dir = models::install::model_dir(name);
  if (!dir) return handle;
  auto manifest = models::model::ModelManifest::read(*dir);
  // Whatever made the manifest unreadable, the built-in one stands in; it comes as a function
  // pointer so that it is built only then.
  const models::model::ModelManifest m = manifest ? std::move(*manifest) : built_in();
  auto options = models::embed_onnx::OnnxOptions::with_configured_machine(models::embed_onnx::OnnxOptions::for_model(m));
  if (!options) {
    handle.state = HandleState::Failed;
    handle.failure = retrieval::text_of(options.error());
    return handle;
  }
  handle.state = HandleState::Ready;
  // Read before the next statement moves the options away.
  handle.cuda = options->device.is_cuda();
  handle.session = models::residency::Managed<Session>::create(*dir, m.model_file, std::move(*options),
                                                             models::residency::Residency::configured());
  return handle;
}

}  // namespace

const ModelHandle<models::embed_onnx::OnnxEmbedder>& embedder_handle() {
  static const auto handle =
      set_up<models::embed_onnx::OnnxEmbedder>(embed_refusal::kEmbeddingModel, &models::model::ModelManifest::nomic_v1_5);
  return handle;
}

const ModelHandle<models::rerank_onnx::OnnxReranker>& reranker_handle() {
  static const auto handle = set_up<models::rerank_onnx::OnnxReranker>(
      embed_refusal::kRerankerModel, &models::model::ModelManifest::gte_reranker_modernbert_base);
  return handle;
}

const CounterHandle& token_counter_handle() {
  static const CounterHandle handle = [] {
    CounterHandle h;
    auto dir = models::install::model_dir(embed_refusal::kEmbeddingModel);
    if (!dir) return h;
    const DbPath file = dir->join("tokenizer.json");
    // This lambda returns a Result, so QV_TRY can leave it early and read and parse errors meet in
    // the one check below.
    auto counter = [&]() -> Result<models::embed_onnx::TokenCounter> {
      QV_TRY(std::string text, models::model::read_text_file(file));
      return models::embed_onnx::token_counter_from_json(text);
    }();
    if (!counter) {
      h.state = HandleState::Failed;
      h.failure = "loading " + file.display() + ": " + retrieval::text_of(counter.error());
      return h;
    }
    h.state = HandleState::Ready;
    h.counter.emplace(std::move(*counter));
    return h;
  }();
  return handle;
}

}  // namespace qv::search::embed
