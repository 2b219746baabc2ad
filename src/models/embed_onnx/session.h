#pragma once
// Building a runtime session for a model file: the runtime loaded once per
// process, the CUDA libraries preloaded once, then optimisation level,
// optimised-graph file, threads and device set before the model is loaded.

#include <memory>

#include "base/result.h"
#include "models/embed_onnx/options.h"
#include "models/embed_onnx/ort.h"
#include "vfs/path.h"

namespace qv::models::embed_onnx {

// The text that follows every failure to start the CUDA device.
extern const char* const kCudaText;

Result<std::unique_ptr<ort::Session>> build_session(const DbPath& model, const OnnxOptions& options);

}  // namespace qv::models::embed_onnx
