/*
 * Groups texts into batches and turns one batch into the tensors a model declares. Planning works
 * on indices only, so the caller can map each row back to its text. Tensor building walks the
 * declared inputs by name and refuses one it cannot fill rather than guess.
 */
#include "models/embed_onnx/batches.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "models/error.h"
#include "models/model/json_record.h"

namespace qv::models::embed_onnx {

namespace {

// A wrapped product would make a huge batch look cheap; the maximum keeps it above any smaller
// budget.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

Result<FloatTensor> empty_past(const ort::DeclaredInput& in, std::uint64_t batch) {
  if (!in.is_tensor) return fail(error(in.name + " is not a tensor"));
  if (in.shape.size() != 4) {
    return fail(error(in.name + " has " + std::to_string(in.shape.size()) + " dimensions; a past-key-value tensor has four"));
  }
  // Dimensions 1 and 3 are copied into the tensor's shape, so they must be fixed numbers.
  // Dimension 0 comes from the batch and dimension 2 is set to zero, so those may be dynamic.
  for (std::size_t d : {1, 3}) {
    if (in.shape[d] < 1) {
      return fail(error(in.name + " leaves dimension " + std::to_string(d) +
                        " dynamic, so there is no way to know how wide the model's attention heads are"));
    }
  }
  // The zero-length third dimension makes the element count zero, which is why the data is empty.
  return FloatTensor{{static_cast<std::int64_t>(batch), in.shape[1], 0, in.shape[3]}, {}};
}

}  // namespace

Plan plan_batches(std::span<const std::uint64_t> lengths, std::uint64_t max_batch, std::uint64_t batch_budget) {
  Plan plan;
  if (lengths.empty()) return plan;
  std::vector<std::uint64_t> order(lengths.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) { return lengths[a] < lengths[b]; });
  const std::uint64_t cap = max_batch == 0 ? 1 : max_batch;
  std::vector<std::uint64_t> current;
  std::uint64_t longest = 0;
  for (std::uint64_t i : order) {
    std::uint64_t k = current.size();
    std::uint64_t m = std::max(longest, lengths[i]);
    // Padding brings every member to the longest length, so the whole batch is priced at it. With
    // lengths 100, 100, 300 and a budget of 100000, two members cost 20000, a third would cost 3 ×
    // 300² = 270000, and the 300 starts a new batch.
    std::uint64_t cost = saturating_mul(saturating_mul(k + 1, m), m);
    if (k >= cap || (k > 0 && cost > batch_budget)) {
      plan.push_back(std::move(current));
      // A moved-from vector has no specified content, so it is cleared before reuse.
      current.clear();
      longest = 0;
    }
    current.push_back(i);
    longest = std::max(longest, lengths[i]);
  }
  // Never empty here: each pass of the loop ends by adding an index.
  plan.push_back(std::move(current));
  return plan;
}

Result<std::vector<NamedInput>> build_inputs(std::span<const ort::DeclaredInput> declared, std::uint64_t batch,
                                             std::uint64_t width, std::vector<std::int64_t> ids,
                                             std::span<const std::int64_t> mask, std::vector<std::int64_t> types) {
  const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(batch), static_cast<std::int64_t>(width)};
  std::vector<NamedInput> out;
  bool ids_used = false, types_used = false;
  for (const ort::DeclaredInput& in : declared) {
    if (in.name == "input_ids") {
      // The ids were moved into the first tensor, so a second one would carry a full shape without
      // its data.
      if (ids_used) return fail(error("input_ids was declared twice"));
      ids_used = true;
      out.push_back({in.name, Int64Tensor{shape, std::move(ids)}});
    } else if (in.name == "attention_mask") {
      out.push_back({in.name, Int64Tensor{shape, std::vector<std::int64_t>(mask.begin(), mask.end())}});
    } else if (in.name == "token_type_ids") {
      if (types_used) return fail(error("token_type_ids was declared twice"));
      types_used = true;
      out.push_back({in.name, Int64Tensor{shape, std::move(types)}});
    } else if (in.name == "position_ids") {
      // Each row counts from 0 again, padding included: two rows of width 3 give 0 1 2 0 1 2.
      std::vector<std::int64_t> positions(batch * width);
      for (std::uint64_t r = 0; r < batch; ++r) {
        for (std::uint64_t j = 0; j < width; ++j) positions[r * width + j] = static_cast<std::int64_t>(j);
      }
      out.push_back({in.name, Int64Tensor{shape, std::move(positions)}});
    } else if (in.name.starts_with("past_key_values.")) {
      auto past = empty_past(in, batch);
      if (!past) return fail(wrap("building the empty past-key-value tensor " + in.name, past.error()));
      out.push_back({in.name, std::move(*past)});
    } else {
      return fail(error("the export declares an input this embedder does not know how to fill: " + in.name +
                        ". Re-export it for feature extraction, or teach build_inputs what it means - guessing at a "
                        "tensor the model will read is how an arm silently embeds noise"));
    }
  }
  if (!ids_used) {
    std::vector<std::string> names;
    for (const ort::DeclaredInput& in : declared) names.push_back(in.name);
    return fail(error("the export declares no input_ids; its inputs are " + model::quoted_list(names)));
  }
  return out;
}

}  // namespace qv::models::embed_onnx
