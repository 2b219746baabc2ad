/*
 * Declares the reranker, whose constructor is private so that an instance exists only once its
 * session and both tokenizers have loaded. open_model picks the graph file and hands over a copy
 * of the options, while open and open_file take the file name from the caller. score is const yet
 * updates shared counters and locks the session, hence the mutable members.
 */
#pragma once
// A cross-encoder that scores passages against one question: each pair is
// one input, the model's logit per pair becomes a score between 0 and 1.

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "models/embed_onnx/embedder.h"
#include "models/embed_onnx/options.h"
#include "models/embed_onnx/ort.h"
#include "models/model/poison_mutex.h"
#include "models/model_tokenizer/tokenizer.h"
#include "vfs/path.h"

namespace qv::models::rerank_onnx {

using embed_onnx::OnnxOptions;
using embed_onnx::TruncationCounts;

class OnnxReranker {
 public:
  // The graph file from the directory's manifest, "model.onnx" without one.
  static Result<std::unique_ptr<OnnxReranker>> open_model(const DbPath& directory, const OnnxOptions& options);
  static Result<std::unique_ptr<OnnxReranker>> open_file(const DbPath& directory, std::string_view file,
                                                         OnnxOptions options);
  // Gives the reranker the static open signature that the Session concept of residency::Managed
  // asks for.
  static Result<std::unique_ptr<OnnxReranker>> open(const DbPath& directory, std::string_view file, OnnxOptions options) {
    return open_file(directory, file, std::move(options));
  }

  Result<std::vector<float>> score(std::string_view question, std::span<const std::string_view> passages) const;
  // Each counter is loaded on its own, so a score call running meanwhile can leave the three
  // values from different moments.
  TruncationCounts truncation() const { return {pairs_seen_.load(), pairs_truncated_.load(), tokens_fed_.load()}; }

 private:
  OnnxReranker(OnnxOptions options, model_tokenizer::Tokenizer pair, model_tokenizer::Tokenizer question,
               std::unique_ptr<ort::Session> session)
      : options_(std::move(options)), pair_tokenizer_(std::move(pair)), question_tokenizer_(std::move(question)),
        session_(std::move(session)) {}

  OnnxOptions options_;
  model_tokenizer::Tokenizer pair_tokenizer_;
  model_tokenizer::Tokenizer question_tokenizer_;
  mutable model::PoisonMutex session_mutex_;
  std::unique_ptr<ort::Session> session_;
  mutable std::atomic<std::uint64_t> pairs_seen_{0}, pairs_truncated_{0}, tokens_fed_{0};
};

}  // namespace qv::models::rerank_onnx
