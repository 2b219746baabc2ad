/*
 * Turns a question and a list of passages into one score per passage by running an ONNX graph over
 * question-passage pairs. Opening builds the session first, then two tokenizers from one
 * tokenizer.json: an untruncated one that measures the question, and one that cuts pairs to
 * max_tokens. Scoring shortens an overlong question, encodes the pairs, groups them into padded
 * batches by length, and applies a sigmoid to one logit per row. Tokenizing happens outside the
 * session lock; each batch takes the lock for its own run and the reading of its result.
 */
#include "models/rerank_onnx/reranker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "models/embed_onnx/batches.h"
#include "models/embed_onnx/session.h"
#include "models/error.h"
#include "models/model/manifest.h"

namespace qv::models::rerank_onnx {

Result<std::unique_ptr<OnnxReranker>> OnnxReranker::open_model(const DbPath& directory, const OnnxOptions& options) {
  auto manifest = model::ModelManifest::read(directory);
  std::string file = manifest ? manifest->model_file : model::default_model_file();
  return open_file(directory, file, options.clone());
}

Result<std::unique_ptr<OnnxReranker>> OnnxReranker::open_file(const DbPath& directory, std::string_view file,
                                                              OnnxOptions options) {
  QV_TRY(auto session, embed_onnx::build_session(directory.join(file), options));
  DbPath tokenizer_path = directory.join("tokenizer.json");
  auto tokenizer = model_tokenizer::Tokenizer::from_file(tokenizer_path);
  if (!tokenizer) return fail(error("loading " + tokenizer_path.display() + ": " + text_of(tokenizer.error())));
  embed_onnx::disarm_tokenizer(*tokenizer);
  // Copied before truncation is set, so the question is measured at its full length; a copy taken
  // later would carry the max_tokens limit.
  model_tokenizer::Tokenizer question = *tokenizer;
  model_tokenizer::Truncation t;
  t.max_length = options.max_tokens;
  t.stride = 0;
  // Only the passage may be shortened here, so score has to make the question short enough
  // beforehand to leave it room.
  t.strategy = model_tokenizer::TruncationStrategy::OnlySecond;
  t.direction = model_tokenizer::TruncationDirection::Right;
  if (auto r = tokenizer->set_truncation(t); !r) {
    return fail(error("setting the reranker's truncation: " + text_of(r.error())));
  }
  return std::unique_ptr<OnnxReranker>(
      new OnnxReranker(std::move(options), std::move(*tokenizer), std::move(question), std::move(session)));
}

Result<std::vector<float>> OnnxReranker::score(std::string_view question, std::span<const std::string_view> passages) const {
  const std::size_t p = passages.size();
  if (p == 0) return std::vector<float>{};
  auto q = question_tokenizer_.encode(question, false);
  if (!q) return fail(error("tokenizing the question: " + text_of(q.error())));
  const std::uint64_t max_tokens = options_.max_tokens;
  const std::uint64_t qn = q->size();
  std::string used(question);
  bool question_cut = false;
  // The sum sticks at the largest value instead of wrapping, so a huge count still tests as too
  // long. With max_tokens 8, a five-token question gives 9 and is cut to its first 4 tokens, while
  // a one-token question gives 5 and stays whole.
  std::uint64_t padded = qn > std::numeric_limits<std::uint64_t>::max() - 4 ? std::numeric_limits<std::uint64_t>::max() : qn + 4;
  if (padded >= max_tokens) {
    std::size_t keep = std::min<std::uint64_t>(max_tokens / 2, qn);
    // The pair encoder takes text, so the kept ids are turned back into a string.
    auto text = question_tokenizer_.decode(std::span(q->ids).first(keep), true);
    if (!text) return fail(error("cutting the question: " + text_of(text.error())));
    used = std::move(*text);
    question_cut = true;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(p);
  for (std::string_view passage : passages) pairs.emplace_back(used, std::string(passage));
  auto encodings = pair_tokenizer_.encode_pair_batch(pairs, true);
  if (!encodings) return fail(error("tokenizing the pairs: " + text_of(encodings.error())));
  std::vector<std::uint64_t> lengths(p);
  std::uint64_t fed = 0, truncated = 0;
  for (std::size_t i = 0; i < p; ++i) {
    lengths[i] = std::max<std::uint64_t>((*encodings)[i].size(), 1);
    fed += lengths[i];
    if ((*encodings)[i].overflowed) ++truncated;
  }
  pairs_seen_ += p;
  // A cut question affects every pair, so all p count as truncated, once each even if the passage
  // overflowed too. The counters move before the model runs, so pairs whose run fails are counted
  // as well.
  pairs_truncated_ += question_cut ? p : truncated;
  tokens_fed_ += fed;
  std::vector<float> scores(p, 0.0f);
  for (const std::vector<std::uint64_t>& members : embed_onnx::plan_batches(lengths, options_.max_batch, options_.batch_budget)) {
    const std::uint64_t batch = members.size();
    std::uint64_t width = 0;
    for (std::uint64_t m : members) width = std::max<std::uint64_t>(width, (*encodings)[m].size());
    width = std::max<std::uint64_t>(width, 1);
    // Rows shorter than width keep id 0 and mask 0 in their tail: with lengths 6 and 5, the second
    // row starts at 6 and slot 11 stays padding.
    std::vector<std::int64_t> ids(batch * width, 0), mask(batch * width, 0), types(batch * width, 0);
    for (std::uint64_t r = 0; r < batch; ++r) {
      const auto& e = (*encodings)[members[r]];
      for (std::size_t j = 0; j < e.size(); ++j) {
        ids[r * width + j] = e.ids[j];
        mask[r * width + j] = 1;
      }
    }
    model::PoisonMutex::Guard guard(session_mutex_);
    if (guard.poisoned()) return fail(error("the reranker's session lock was poisoned"));
    QV_TRY(auto inputs, embed_onnx::build_inputs(session_->inputs(), batch, width, std::move(ids), mask, std::move(types)));
    auto outputs = session_->run(inputs);
    if (!outputs) {
      return fail(wrap("scoring " + std::to_string(batch) + " pairs of " + std::to_string(width) + " tokens",
                       outputs.error()));
    }
    std::string name;
    for (const std::string& n : outputs->names()) {
      if (!n.empty()) {
        name = n;
        break;
      }
    }
    if (name.empty()) return fail(error("the reranker returned no output"));
    if (!outputs->has(name)) return fail(error("the reranker's output vanished"));
    auto tensor = outputs->read_f32(name);
    if (!tensor) return fail(wrap("reading the reranker's output " + name, tensor.error()));
    const auto& shape = tensor->shape;
    // Rows of a two-column output start 2 values apart, so row 3 reads index 6, its first column;
    // shapes [batch] and [batch, 1] step by 1.
    std::uint64_t stride = shape.size() >= 2 && shape.back() >= 2 ? static_cast<std::uint64_t>(shape.back()) : 1;
    for (std::uint64_t r = 0; r < batch; ++r) {
      std::uint64_t at = r * stride;
      float logit = at < tensor->data.size() ? tensor->data[at] : 0.0f;
      // members holds passage indices, so scores land in the caller's order however the batches
      // were grouped. A logit of 0 gives 0.5.
      scores[members[r]] = 1.0f / (1.0f + std::exp(-logit));
    }
  }
  return scores;
}

}  // namespace qv::models::rerank_onnx
