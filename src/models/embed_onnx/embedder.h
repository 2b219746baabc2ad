#pragma once
// One loaded sentence-embedding model: its runtime session, its tokenizer and
// the options it was opened with. Texts become unit-length vectors of the
// configured width, batched by length.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "models/embed_onnx/options.h"
#include "models/embed_onnx/ort.h"
#include "models/model/poison_mutex.h"
#include "models/model_tokenizer/tokenizer.h"
#include "vfs/path.h"

namespace qv::models::embed_onnx {

using Embedding = std::vector<float>;

struct TruncationCounts {
  std::uint64_t seen = 0, truncated = 0, tokens_fed = 0;
  friend bool operator==(const TruncationCounts&, const TruncationCounts&) = default;
};

// Clears the tokenizer's padding and its own truncation (a refusal is a
// warning on standard error).
void disarm_tokenizer(model_tokenizer::Tokenizer& tokenizer);

class TokenCounter {
 public:
  explicit TokenCounter(model_tokenizer::Tokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}
  Result<std::uint64_t> count(std::string_view text) const;

 private:
  model_tokenizer::Tokenizer tokenizer_;
};

// The disarmed tokenizer of a tokenizer.json text, as a token counter.
Result<TokenCounter> token_counter_from_json(std::string_view text);

struct Embedded {
  std::vector<Embedding> vectors;
  std::vector<std::uint64_t> token_counts;
};

class OnnxEmbedder {
 public:
  // The model `file` of `directory` and its tokenizer.json.
  static Result<std::unique_ptr<OnnxEmbedder>> open(const DbPath& directory, std::string_view file, OnnxOptions options);

  Result<Embedded> embed_prefixed_counted(std::span<const std::string> texts) const;
  Result<std::vector<Embedding>> embed_prefixed(std::span<const std::string> texts) const;
  // The query prefix of the options, then the text.
  Result<Embedding> embed_query(std::string_view text) const;
  Result<std::vector<Embedding>> embed_documents(std::span<const std::string> texts) const;
  TruncationCounts truncation() const { return {texts_seen_.load(), texts_truncated_.load(), tokens_fed_.load()}; }
  const OnnxOptions& options() const { return options_; }

 private:
  OnnxEmbedder(OnnxOptions options, model_tokenizer::Tokenizer tokenizer, std::unique_ptr<ort::Session> session)
      : options_(std::move(options)), tokenizer_(std::move(tokenizer)), session_(std::move(session)) {}
  Result<std::vector<Embedding>> vectors_of(const ort::RunOutputs& outputs, std::uint64_t batch, std::uint64_t width,
                                            std::span<const std::int64_t> mask) const;

  OnnxOptions options_;
  model_tokenizer::Tokenizer tokenizer_;
  mutable model::PoisonMutex session_mutex_;
  std::unique_ptr<ort::Session> session_;
  mutable std::atomic<std::uint64_t> texts_seen_{0}, texts_truncated_{0}, tokens_fed_{0};
};

// A shape as "[2, 3, 4]".
std::string shape_text(std::span<const std::int64_t> shape);
// The first min(dims, H) values after the optional layer normalisation,
// scaled to unit length.
Embedding finish_vector(std::span<const float> values, const OnnxOptions& options);

}  // namespace qv::models::embed_onnx
