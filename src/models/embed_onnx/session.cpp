/*
 * Turns a model path and options into a ready ort::Session, and words the errors a user sees when
 * that fails. The first call to build_session loads the installed runtime, and the first call for
 * a CUDA device preloads the CUDA libraries. Options are then applied to a builder, which finally
 * loads the model. The process-wide state is two once flags and the recorded load failure.
 */
#include "models/embed_onnx/session.h"

#include <climits>
#include <cstdio>
#include <limits>
#include <mutex>

#include "models/error.h"
#include "models/install/install.h"
#include "models/model/environment.h"
#include "models/model/text_file.h"

namespace qv::models::embed_onnx {

const char* const kCudaText =
    "The CUDA device was asked for and did not start. Run `quorvandel setup-embeddings runtime --gpu` to install the "
    "ONNX Runtime build that carries CUDA, and check that the CUDA toolkit and cuDNN are installed. The request was "
    "not run on the processor instead";

namespace {

constexpr const char* kSigningText =
    " A program signed with the hardened runtime needs the com.apple.security.cs.disable-library-validation "
    "entitlement to load it; `codesign -d --entitlements - <program>` shows whether it has it. Reinstalling with "
    "`quorvandel setup-embeddings runtime --force` replaces a damaged copy";

constexpr const char* kNoRuntime =
    "ONNX Runtime could not be loaded. Run `quorvandel setup-embeddings runtime`, or set ORT_DYLIB_PATH to the full "
    "path of a libonnxruntime 1.22 library";

std::once_flag g_runtime_once;
// Written inside the call_once on g_runtime_once and read after it, which orders the accesses
// without a lock.
std::optional<std::string> g_load_failure;
std::once_flag g_cuda_once;

// Returns early when ORT_DYLIB_PATH is set, because ort::runtime() reads that variable itself, and
// when no installed library is found, which leaves ort::runtime() to its library search. A failure
// is thus recorded only for an installed library that exists and will not load.
void load_runtime() {
  if (model::env_setting("ORT_DYLIB_PATH")) return;
  auto library = install::runtime_library();
  if (!library) return;
  if (auto rt = ort::load_from(*library); !rt) {
    g_load_failure = "the ONNX Runtime at " + library->display() + " would not load: " + text_of(rt.error()) + "." +
                     kSigningText;
  }
}

// A failed preload is only a warning: append_cuda comes next and reports its own error if the
// device cannot start.
void preload_cuda() {
  auto cuda = model::env_setting("QUORVANDEL_CUDA_BIN");
  auto cudnn = model::env_setting("QUORVANDEL_CUDNN_BIN");
  if (!cuda && !cudnn) return;
  auto as_path = [](const std::optional<std::string>& s) -> std::optional<DbPath> {
    if (!s) return std::nullopt;
    return DbPath::from(*s);
  };
  if (auto r = ort::preload_cuda(as_path(cuda), as_path(cudnn)); !r) {
    std::fprintf(stderr, "warning: preloading the CUDA libraries failed: %s\n", text_of(r.error()).c_str());
  }
}

}  // namespace

Result<std::unique_ptr<ort::Session>> build_session(const DbPath& model, const OnnxOptions& options) {
  std::call_once(g_runtime_once, load_runtime);
  // load_runtime does not run again, so a recorded failure is returned by each later call as well,
  // without falling back to a library found by the loader.
  if (g_load_failure) return fail(error(*g_load_failure));
  const ort::Runtime* rt = ort::runtime();
  // Added to the model loading errors below, since a CUDA problem may first appear when the
  // session is created. It is empty for the processor.
  std::string suffix = options.device.is_cuda() ? std::string(". ") + kCudaText : "";
  if (!rt) return fail(error(kNoRuntime));
  auto builder = ort::SessionOptions::create(rt);
  if (!builder) return fail(wrap("creating an ONNX session builder", builder.error()));
  if (auto r = builder->set_optimization_level(static_cast<int>(options.optimization)); !r) {
    return fail(error("setting the ONNX graph optimization level: " + text_of(r.error())));
  }
  if (options.optimized_model_path) {
    if (auto r = builder->set_optimized_model_path(*options.optimized_model_path); !r) {
      return fail(error("asking for the optimized graph at " + options.optimized_model_path->display() + ": " +
                        text_of(r.error())));
    }
  }
  if (options.threads) {
    // The runtime takes an int, so larger requests are capped: 5000000000 becomes 2147483647,
    // where a bare cast would typically give 705032704.
    int count = static_cast<int>(std::min<std::uint64_t>(*options.threads, INT_MAX));
    if (auto r = builder->set_intra_op_threads(count); !r) {
      return fail(error("setting the ONNX intra operator thread count: " + text_of(r.error())));
    }
  }
  if (options.device.is_cuda()) {
    // Must come before append_cuda, so that the provider finds its libraries already loaded. The
    // separate flag keeps sessions on the processor from opening them.
    std::call_once(g_cuda_once, preload_cuda);
    // No limit given means the largest 64-bit value, in effect no cap.
    std::uint64_t limit = options.gpu_memory_limit.value_or(std::numeric_limits<std::uint64_t>::max());
    if (auto r = builder->append_cuda(options.device.ordinal, limit); !r) {
      return fail(error("registering the CUDA execution provider on card " + std::to_string(options.device.ordinal) +
                        ": " + text_of(r.error()) + ". " + kCudaText));
    }
  }
  // Checked here so that a missing file gets a plain message in place of the runtime's own.
  if (!model::path_exists(model)) {
    return fail(wrap("loading " + model.display() + suffix, error("File at `" + model.display() + "` does not exist")));
  }
  auto session = builder->create_session(model);
  if (!session) return fail(wrap("loading " + model.display() + suffix, session.error()));
  return std::move(*session);
}

}  // namespace qv::models::embed_onnx
