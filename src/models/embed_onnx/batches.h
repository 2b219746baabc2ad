#pragma once
// Batches of inputs by token length, and the named input tensors of one batch.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "models/embed_onnx/ort.h"
#include "models/embed_onnx/tensor.h"

namespace qv::models::embed_onnx {

using Plan = std::vector<std::vector<std::uint64_t>>;

// Indices in ascending length (stable), cut into batches of at most
// max_batch members (0 acts as 1) whose members × longest² stays within
// batch_budget; a lone input over the budget still gets its own batch.
Plan plan_batches(std::span<const std::uint64_t> lengths, std::uint64_t max_batch, std::uint64_t batch_budget);

// The tensors the declared inputs ask for, in declared order, from one
// batch's B × W token ids (taken over), attention mask (read) and token types
// (taken over).
Result<std::vector<NamedInput>> build_inputs(std::span<const ort::DeclaredInput> declared, std::uint64_t batch,
                                             std::uint64_t width, std::vector<std::int64_t> ids,
                                             std::span<const std::int64_t> mask, std::vector<std::int64_t> types);

}  // namespace qv::models::embed_onnx
