/*
 * Turns texts into unit-length vectors with an ONNX model. Texts are tokenized together, cut to
 * max_tokens, planned into batches by length, padded on the right and run batch by batch; each
 * batch's output is then pooled, finished and put back in the callers' order. The tokenizer must
 * be disarmed first, because cutting, padding and counting all happen here. Session use is
 * serialized by a mutex, while the running totals are atomics that can be read without it.
 */
#include "models/embed_onnx/embedder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "retrieval/distance/distance.h"
#include "models/embed_onnx/batches.h"
#include "models/embed_onnx/session.h"
#include "models/error.h"
#include "models/model/json_record.h"

namespace qv::models::embed_onnx {

namespace {

// The order is the preference: vectors_of takes the first of these names that the export offers.
std::vector<std::string> candidates_for(model::Output output) {
  if (output == model::Output::SentenceEmbedding) return {"sentence_embedding", "text_embeds", "embeddings"};
  return {"last_hidden_state", "token_embeddings", "hidden_states"};
}

std::string run_hint(std::uint64_t batch, std::uint64_t width, std::uint64_t max_tokens) {
  // The advice holds only for a text that ran alone; a larger batch could still be split.
  if (!(width > 1024 && batch == 1)) return "";
  return ". This was one text on its own at " + std::to_string(width) +
         " tokens, so no batching change can make it smaller: attention allocates one score per pair of positions "
         "per head, which grows with the square of the width. The lever is max_tokens in this model's manifest, "
         "currently " + std::to_string(max_tokens) +
         ". Measure how many chunks a lower bound would truncate before choosing one";
}

}  // namespace

// Lengths must be the text's own: padding would inflate the counts and batch costs, and a cut made
// by the tokenizer would hide the full length from the truncation count.
void disarm_tokenizer(model_tokenizer::Tokenizer& tokenizer) {
  tokenizer.set_no_padding();
  if (auto r = tokenizer.set_truncation(std::nullopt); !r) {
    std::fprintf(stderr, "warning: could not clear the tokenizer's own truncation: %s\n", text_of(r.error()).c_str());
  }
}

Result<std::uint64_t> TokenCounter::count(std::string_view text) const {
  // Encodes with the same flag as embed_prefixed_counted, so that the count can be held against
  // max_tokens. The text is counted as given, with no prefix added.
  auto e = tokenizer_.encode(text, true);
  if (!e) return fail(error("tokenizing: " + text_of(e.error())));
  return e->size();
}

Result<TokenCounter> token_counter_from_json(std::string_view text) {
  QV_TRY(model_tokenizer::Tokenizer t, model_tokenizer::Tokenizer::from_json(text));
  disarm_tokenizer(t);
  return TokenCounter(std::move(t));
}

std::string shape_text(std::span<const std::int64_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// The order matters: layer normalisation uses the mean and variance of the full width, then the
// vector is cut to dims, and only then scaled, since cutting after scaling would lose the unit
// length.
Embedding finish_vector(std::span<const float> values, const OnnxOptions& options) {
  Embedding v(values.begin(), values.end());
  if (options.layer_norm && !v.empty()) {
    float mean = 0;
    for (float x : v) mean += x;
    mean /= static_cast<float>(v.size());
    float var = 0;
    for (float x : v) var += (x - mean) * (x - mean);
    var /= static_cast<float>(v.size());
    // The small term keeps the divisor above zero when all values are equal; the result is then
    // all zeros.
    const float denom = std::sqrt(var + 1e-12f);
    for (float& x : v) x = (x - mean) / denom;
  }
  // The minimum stops resize from padding a short vector with zeros.
  v.resize(std::min<std::uint64_t>(options.dims, v.size()));
  retrieval::distance::normalize(v);
  return v;
}

Result<std::unique_ptr<OnnxEmbedder>> OnnxEmbedder::open(const DbPath& directory, std::string_view file,
                                                         OnnxOptions options) {
  DbPath model = directory.join(file);
  DbPath tokenizer_path = directory.join("tokenizer.json");
  QV_TRY(auto session, build_session(model, options));
  auto tokenizer = model_tokenizer::Tokenizer::from_file(tokenizer_path);
  if (!tokenizer) return fail(error("loading " + tokenizer_path.display() + ": " + text_of(tokenizer.error())));
  disarm_tokenizer(*tokenizer);
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<OnnxEmbedder>(new OnnxEmbedder(std::move(options), std::move(*tokenizer), std::move(session)));
}

// Chooses one output, checks its shape against the batch that was run, and gives one finished
// vector per row in row order. The mask must be the one fed to the model, since it tells tokens
// from padding.
Result<std::vector<Embedding>> OnnxEmbedder::vectors_of(const ort::RunOutputs& outputs, std::uint64_t batch,
                                                        std::uint64_t width, std::span<const std::int64_t> mask) const {
  const std::vector<std::string>& offered = outputs.names();
  std::string name;
  if (!options_.output_name.empty()) {
    // An output named in the manifest has no fallback: if the export lacks it, the call fails
    // rather than pool some other tensor.
    if (std::find(offered.begin(), offered.end(), options_.output_name) == offered.end()) {
      return fail(error("the manifest names the output " + options_.output_name + ", and the export offers " +
                        model::quoted_list(offered)));
    }
    name = options_.output_name;
  } else {
    auto candidates = candidates_for(options_.output);
    for (const std::string& c : candidates) {
      if (std::find(offered.begin(), offered.end(), c) != offered.end()) {
        name = c;
        break;
      }
    }
    if (name.empty()) {
      return fail(error("the export offers none of " + model::quoted_list(candidates) + "; it named " +
                        model::quoted_list(offered) +
                        ". Either re-export it or name the output in the manifest's output_name"));
    }
  }
  if (!outputs.has(name)) return fail(error(name + " is not among the model's outputs"));
  auto tensor = outputs.read_f32(name);
  if (!tensor) return fail(wrap("reading " + name, tensor.error()));
  const auto& shape = tensor->shape;
  const auto& data = tensor->data;
  if (shape.empty()) return fail(error("output had no trailing dimension"));
  const std::int64_t hidden_dim = shape.back();
  // A zero or negative size becomes 0, so the cast cannot turn it into a huge width.
  const std::uint64_t hidden = hidden_dim > 0 ? static_cast<std::uint64_t>(hidden_dim) : 0;
  std::vector<Embedding> out;
  if (options_.output == model::Output::SentenceEmbedding) {
    if (shape.size() != 2 || shape[0] != static_cast<std::int64_t>(batch)) {
      return fail(error(name + " has shape " + shape_text(shape) + "; a pooled output must be [batch, hidden]"));
    }
    // Checked here because finish_vector would quietly return a shorter vector.
    if (hidden < options_.dims) {
      return fail(error(name + " is " + std::to_string(hidden) + " wide and the manifest asks for " +
                        std::to_string(options_.dims)));
    }
    for (std::uint64_t r = 0; r < batch; ++r) {
      if ((r + 1) * hidden > data.size()) return fail(error(name + " is shorter than its own shape says"));
      out.push_back(finish_vector(std::span(data).subspan(r * hidden, hidden), options_));
    }
    return out;
  }
  // Token vectors are read at (row × W + position) × H: the output must have
  // the batch's own rows and width, or they would be read at wrong offsets.
  if (shape.size() != 3 || shape[0] != static_cast<std::int64_t>(batch) || shape[1] != static_cast<std::int64_t>(width)) {
    return fail(error(name + " has shape " + shape_text(shape) + "; the pooling here needs [batch, sequence, hidden]"));
  }
  if (hidden < options_.dims) {
    return fail(error("model outputs " + std::to_string(hidden) + " dimensions, cannot produce " +
                      std::to_string(options_.dims)));
  }
  auto at = [&](std::uint64_t r, std::uint64_t t) -> std::span<const float> {
    // With width 10 and hidden 768, position 2 of row 1 begins at (10 + 2) × 768 = 9216.
    std::uint64_t begin = (r * width + t) * hidden;
    if (begin + hidden > data.size()) return {};
    return std::span(data).subspan(begin, hidden);
  };
  for (std::uint64_t r = 0; r < batch; ++r) {
    Embedding pooled;
    switch (options_.pooling) {
      case model::Pooling::Mean: {
        pooled.assign(hidden, 0.0f);
        std::uint64_t counted = 0;
        for (std::uint64_t t = 0; t < width; ++t) {
          // Padding is left out of both the sum and the divisor, so a text's mean does not depend
          // on how far its batch was padded.
          if (mask[r * width + t] == 0) continue;
          ++counted;
          auto v = at(r, t);
          for (std::size_t i = 0; i < v.size(); ++i) pooled[i] += v[i];
        }
        // A row with no attended position stays all zeros instead of being divided by zero.
        if (counted) {
          for (float& x : pooled) x /= static_cast<float>(counted);
        }
        break;
      }
      case model::Pooling::Cls: {
        auto v = at(r, 0);
        pooled.assign(v.begin(), v.end());
        break;
      }
      case model::Pooling::LastToken: {
        std::uint64_t pick = 0;
        // Scans back from the last position and stops at 1; position 0 is the fallback. A mask of
        // 1 1 1 0 picks position 2.
        for (std::uint64_t t = width; t-- > 1;) {
          if (mask[r * width + t] != 0) {
            pick = t;
            break;
          }
        }
        auto v = at(r, pick);
        pooled.assign(v.begin(), v.end());
        break;
      }
    }
    out.push_back(finish_vector(pooled, options_));
  }
  return out;
}

// The texts must already carry their prefix. Any failure drops the whole result, even when earlier
// batches succeeded.
Result<Embedded> OnnxEmbedder::embed_prefixed_counted(std::span<const std::string> texts) const {
  Embedded result;
  const std::size_t n = texts.size();
  if (n == 0) return result;
  auto encodings = tokenizer_.encode_batch(texts, true);
  if (!encodings) return fail(error("tokenizing: " + text_of(encodings.error())));
  const std::uint64_t max_tokens = options_.max_tokens;
  std::vector<std::uint64_t> lengths(n);
  std::uint64_t truncated = 0, fed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t len = (*encodings)[i].size();
    // At least 1, because a text without tokens still fills a row of width 1. With max_tokens
    // 1900, a text of 2500 tokens is planned and fed as 1900, counted as truncated, and reported
    // in token_counts as 2500.
    lengths[i] = std::max<std::uint64_t>(std::min(len, max_tokens), 1);
    if (len > max_tokens) ++truncated;
    fed += lengths[i];
    result.token_counts.push_back(len);
  }
  // Added before the model runs, so texts of a failed run are counted too.
  texts_seen_ += n;
  texts_truncated_ += truncated;
  tokens_fed_ += fed;
  Plan plan = plan_batches(lengths, options_.max_batch, options_.batch_budget);
  // Sized up front because batches arrive in order of length and write to scattered indices.
  result.vectors.assign(n, {});
  for (const std::vector<std::uint64_t>& members : plan) {
    const std::uint64_t batch = members.size();
    std::uint64_t width = 0;
    for (std::uint64_t m : members) width = std::max(width, std::min<std::uint64_t>((*encodings)[m].size(), max_tokens));
    width = std::max<std::uint64_t>(width, 1);
    // Zeros serve as the padding: a shorter row keeps id 0 and mask 0 after its last token. Token
    // types stay 0 throughout.
    std::vector<std::int64_t> ids(batch * width, 0), mask(batch * width, 0), types(batch * width, 0);
    for (std::uint64_t r = 0; r < batch; ++r) {
      const model_tokenizer::Encoding& e = (*encodings)[members[r]];
      const std::uint64_t c = std::min<std::uint64_t>(e.size(), max_tokens);
      for (std::uint64_t j = 0; j < c; ++j) {
        ids[r * width + j] = e.ids[j];
        // A position beyond the end of the tokenizer's mask counts as attended.
        mask[r * width + j] = (j >= e.attention_mask.size() || e.attention_mask[j] != 0) ? 1 : 0;
      }
    }
    // Taken anew for each batch and held until its vectors are stored, so other callers can get a
    // turn between batches.
    model::PoisonMutex::Guard guard(session_mutex_);
    if (guard.poisoned()) return fail(error("the ONNX session mutex was poisoned"));
    // The ids and types are given away, but the mask is only lent, as pooling needs it after the
    // run.
    QV_TRY(auto inputs, build_inputs(session_->inputs(), batch, width, std::move(ids), mask, std::move(types)));
    auto outputs = session_->run(inputs);
    if (!outputs) {
      return fail(wrap("running the model on " + std::to_string(batch) + " texts of " + std::to_string(width) +
                           " tokens" + run_hint(batch, width, max_tokens),
                       outputs.error()));
    }
    QV_TRY(auto vectors, vectors_of(*outputs, batch, width, mask));
    // Rows go back to their original places: lengths 30 and 10 give members {1, 0}, so row 0 lands
    // in vectors[1].
    for (std::uint64_t r = 0; r < batch; ++r) result.vectors[members[r]] = std::move(vectors[r]);
  }
  return result;
}

Result<std::vector<Embedding>> OnnxEmbedder::embed_prefixed(std::span<const std::string> texts) const {
  QV_TRY(Embedded e, embed_prefixed_counted(texts));
  return std::move(e.vectors);
}

Result<Embedding> OnnxEmbedder::embed_query(std::string_view text) const {
  // A query runs as a batch of one, so it shares the cutting, the counters and the session lock
  // with documents.
  std::vector<std::string> one = {options_.prefixes.query + std::string(text)};
  QV_TRY(Embedded e, embed_prefixed_counted(one));
  if (e.vectors.empty()) return fail(error("the model returned no embedding"));
  return std::move(e.vectors.front());
}

Result<std::vector<Embedding>> OnnxEmbedder::embed_documents(std::span<const std::string> texts) const {
  std::vector<std::string> prefixed;
  prefixed.reserve(texts.size());
  for (const std::string& t : texts) prefixed.push_back(options_.prefixes.document + t);
  return embed_prefixed(prefixed);
}

}  // namespace qv::models::embed_onnx
