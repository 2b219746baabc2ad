/*
 * Opens ONNX Runtime with dlopen, copies the needed entries of its function table into an Api
 * struct, and wraps the C handles in owning C++ classes. The one Runtime is published through
 * g_runtime under g_mutex, by load_from or by the first call to runtime. From there control runs
 * from SessionOptions::create through its setters to create_session, then Session::run, then
 * RunOutputs::read_f32. Calls that return an OrtStatus pass it to check, which turns it into a
 * Result and releases it. Sessions, options and outputs hold a plain pointer to the Runtime, which
 * is never freed.
 */
#include "models/embed_onnx/ort.h"

#include <dlfcn.h>

#include <mutex>
#include <span>

#include "models/error.h"
#include "models/model/environment.h"

namespace qv::models::ort {

namespace {

struct ApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

// F is deduced from the destination field, so the untyped entry takes on that field's declared
// signature. Nothing checks that position and signature belong together: a wrong index would call
// another function with the wrong arguments.
template <class F>
void slot(F& f, const void* const* table, std::size_t position) {
  f = reinterpret_cast<F>(const_cast<void*>(table[position]));
}

// Positions count pointers from the start of the table, so slot 9 is table[9], byte offset 72 with
// 8-byte pointers. The gaps are entries this layer does not call. A new entry needs a field in Api
// and a line here with the same position.
Api table_of(const void* const* t) {
  Api a{};
  slot(a.CreateStatus, t, 0);
  slot(a.GetErrorCode, t, 1);
  slot(a.GetErrorMessage, t, 2);
  slot(a.CreateEnv, t, 3);
  slot(a.CreateSession, t, 7);
  slot(a.Run, t, 9);
  slot(a.CreateSessionOptions, t, 10);
  slot(a.SetOptimizedModelFilePath, t, 11);
  slot(a.SetSessionGraphOptimizationLevel, t, 23);
  slot(a.SetIntraOpNumThreads, t, 24);
  slot(a.SessionGetInputCount, t, 30);
  slot(a.SessionGetOutputCount, t, 31);
  slot(a.SessionGetInputTypeInfo, t, 33);
  slot(a.SessionGetInputName, t, 36);
  slot(a.SessionGetOutputName, t, 37);
  slot(a.CreateTensorWithDataAsOrtValue, t, 49);
  slot(a.GetTensorMutableData, t, 51);
  slot(a.CastTypeInfoToTensorInfo, t, 55);
  slot(a.GetOnnxTypeFromTypeInfo, t, 56);
  slot(a.GetTensorElementType, t, 60);
  slot(a.GetDimensionsCount, t, 61);
  slot(a.GetDimensions, t, 62);
  slot(a.GetTensorShapeElementCount, t, 64);
  slot(a.GetTensorTypeAndShape, t, 65);
  slot(a.CreateCpuMemoryInfo, t, 69);
  slot(a.AllocatorFree, t, 76);
  slot(a.GetAllocatorWithDefaultOptions, t, 78);
  slot(a.ReleaseEnv, t, 92);
  slot(a.ReleaseStatus, t, 93);
  slot(a.ReleaseMemoryInfo, t, 94);
  slot(a.ReleaseSession, t, 95);
  slot(a.ReleaseValue, t, 96);
  slot(a.ReleaseTypeInfo, t, 98);
  slot(a.ReleaseTensorTypeAndShapeInfo, t, 99);
  slot(a.ReleaseSessionOptions, t, 100);
  slot(a.SessionOptionsAppendExecutionProvider_CUDA_V2, t, 204);
  slot(a.CreateCUDAProviderOptions, t, 205);
  slot(a.UpdateCUDAProviderOptions, t, 206);
  slot(a.ReleaseCUDAProviderOptions, t, 208);
  return a;
}

// dlerror clears the message it returns, so this must be called once, straight after the failing
// dlopen or dlsym.
std::string dl_message() {
  const char* e = ::dlerror();
  return e ? e : "unknown loader error";
}

// The process's one runtime: set by the first load that succeeds.
std::mutex g_mutex;
const Runtime* g_runtime = nullptr;
// Makes a failed first use final for runtime(), which then returns null without searching again.
// load_from does not look at it, so a later explicit load can still succeed and be seen by
// runtime().
bool g_first_use_tried = false;

// Both callers hold g_mutex while this runs, so two threads cannot bring up a runtime at once.
Result<const Runtime*> bring_up(const DbPath& path) {
  // RTLD_NOW resolves the symbols here, so an unmet dependency shows up as an error now and not at
  // a later call. RTLD_LOCAL keeps the library's symbols from resolving references in libraries
  // loaded afterwards.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(error(dl_message()));
  auto base_fn = reinterpret_cast<const ApiBase* (*)()>(::dlsym(handle, "OrtGetApiBase"));
  if (!base_fn) return fail(error(dl_message()));
  const ApiBase* base = base_fn();
  if (!base || !base->GetApi) return fail(error("OrtGetApiBase gave no API base"));
  // GetApi returns null when the library is older than the version asked for. The number is
  // spelled out in the message below, so it has to change together with kApiVersion.
  auto table = static_cast<const void* const*>(base->GetApi(kApiVersion));
  if (!table) return fail(error("the library offers no API version 22"));
  auto rt = std::make_unique<Runtime>();
  // The table must be filled before CreateEnv is called, because check reads the error text
  // through rt->api.
  rt->api = table_of(table);
  if (base->GetVersionString) rt->version = base->GetVersionString();
  if (auto s = check(*rt, rt->api.CreateEnv(static_cast<int>(LoggingLevel::Warning), "quorvandel", &rt->env)); !s) {
    return fail(s.error());
  }
  // Never closed: sessions and the environment live until the process ends.
  return rt.release();
}

}  // namespace

// Takes ownership of the status: the caller must not touch or release it afterwards. A null status
// is how the C interface reports success.
Result<void> check(const Runtime& rt, OrtStatus* status) {
  if (!status) return {};
  const char* m = rt.api.GetErrorMessage(status);
  // The text belongs to the status, so it is copied into a string before ReleaseStatus frees it.
  std::string message = m ? m : "unknown ONNX Runtime error";
  rt.api.ReleaseStatus(status);
  return fail(error(std::move(message)));
}

// The first success wins: once a runtime is up, a call with another path returns the existing one
// without opening that path. A failure leaves g_runtime null, so the call may be repeated.
Result<const Runtime*> load_from(const DbPath& path) {
  std::lock_guard lock(g_mutex);
  if (g_runtime) return g_runtime;
  QV_TRY(const Runtime* rt, bring_up(path));
  g_runtime = rt;
  return rt;
}

const Runtime* runtime() {
  std::lock_guard lock(g_mutex);
  if (g_runtime || g_first_use_tried) return g_runtime;
  g_first_use_tried = true;
  // A name without a slash makes dlopen search the loader's usual places; ORT_DYLIB_PATH replaces
  // it altogether.
  DbPath path = DbPath::from("libonnxruntime.so.1");
  if (auto p = model::env_setting("ORT_DYLIB_PATH")) path = DbPath::from(*p);
  // The loader's message is dropped here, so callers learn of a failure only as null. Use
  // load_from where the reason matters.
  if (auto rt = bring_up(path)) g_runtime = *rt;
  return g_runtime;
}

Result<void> preload_cuda(const std::optional<DbPath>& cuda_dir, const std::optional<DbPath>& cudnn_dir) {
  // Opened in this order, with libcublasLt ahead of libcublas, which depends on it.
  static constexpr const char* kCuda[] = {"libcudart.so.12", "libcublasLt.so.12", "libcublas.so.12",
                                          "libcurand.so.10", "libcufft.so.11"};
  static constexpr const char* kCudnn[] = {"libcudnn.so.9"};
  auto open_all = [](const DbPath& dir, std::span<const char* const> names) -> Result<void> {
    for (const char* name : names) {
      DbPath p = dir.join(name);
      // The handle is not kept, so the library stays loaded. The first name that fails ends the
      // loop, and those opened before it remain loaded.
      if (!::dlopen(p.c_str(), RTLD_NOW | RTLD_GLOBAL)) return fail(error(dl_message()));
    }
    return {};
  };
  if (cuda_dir) QV_TRY_VOID(open_all(*cuda_dir, kCuda));
  if (cudnn_dir) QV_TRY_VOID(open_all(*cudnn_dir, kCudnn));
  return {};
}

// Takes over the values and releases them in the destructor. names and values run in parallel:
// values[i] is the output called names[i], and has and read_f32 index both by the same i.
RunOutputs::RunOutputs(const Runtime* rt, std::vector<std::string> names, std::vector<OrtValue*> values)
    : rt_(rt), names_(std::move(names)), values_(std::move(values)) {}

RunOutputs::RunOutputs(RunOutputs&& o) noexcept : rt_(o.rt_), names_(std::move(o.names_)), values_(std::move(o.values_)) {
  // The source must end up holding no values, or both destructors would release the same ones.
  o.values_.clear();
}

RunOutputs::~RunOutputs() {
  for (OrtValue* v : values_) rt_->api.ReleaseValue(v);
}

bool RunOutputs::has(const std::string& name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name && values_[i]) return true;
  }
  return false;
}

// Finds the value by name, checks that its elements are floats, then copies shape and data out.
// The result therefore stays valid after this RunOutputs is destroyed.
Result<FloatTensor> RunOutputs::read_f32(const std::string& name) const {
  OrtValue* value = nullptr;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) value = values_[i];
  }
  if (!value) return fail(error(name + " is not among the model's outputs"));
  const Api& a = rt_->api;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  QV_TRY_VOID(check(*rt_, a.GetTensorTypeAndShape(value, &info)));
  // Declared once info exists, so that each early return below still releases it.
  struct InfoGuard {
    const Api& a;
    OrtTensorTypeAndShapeInfo* p;
    ~InfoGuard() { a.ReleaseTensorTypeAndShapeInfo(p); }
  } guard{a, info};
  int type = 0;
  QV_TRY_VOID(check(*rt_, a.GetTensorElementType(info, &type)));
  if (type != kElementFloat) return fail(error("the tensor holds elements of type " + std::to_string(type) + ", not 32-bit floats"));
  std::size_t rank = 0, count = 0;
  QV_TRY_VOID(check(*rt_, a.GetDimensionsCount(info, &rank)));
  FloatTensor t;
  // GetDimensions writes rank numbers into this buffer, so it must be sized first.
  t.shape.resize(rank);
  QV_TRY_VOID(check(*rt_, a.GetDimensions(info, t.shape.data(), rank)));
  // The count is the product of the dimensions: shape 2, 3, 4 gives 24 floats to copy.
  QV_TRY_VOID(check(*rt_, a.GetTensorShapeElementCount(info, &count)));
  void* data = nullptr;
  QV_TRY_VOID(check(*rt_, a.GetTensorMutableData(value, &data)));
  // With a zero count the data stays empty and the pointer is not used.
  if (count) t.data.assign(static_cast<const float*>(data), static_cast<const float*>(data) + count);
  return t;
}

Session::~Session() { rt_->api.ReleaseSession(session_); }

// Wraps each input buffer in an OrtValue, runs the session and returns the outputs. The buffers
// and names are used in place, so inputs must not be changed by another thread until this returns.
Result<RunOutputs> Session::run(std::vector<NamedInput>& inputs) {
  const Api& a = rt_->api;
  OrtMemoryInfo* memory = nullptr;
  QV_TRY_VOID(check(*rt_, a.CreateCpuMemoryInfo(static_cast<int>(AllocatorType::Arena), static_cast<int>(MemType::Default), &memory)));
  std::vector<OrtValue*> values;
  // Holds the vector by reference, so values pushed after this point are released too. Releasing
  // them frees the wrappers, not the caller's buffers.
  struct Guard {
    const Api& a;
    OrtMemoryInfo* memory;
    std::vector<OrtValue*>& values;
    ~Guard() {
      for (OrtValue* v : values) a.ReleaseValue(v);
      a.ReleaseMemoryInfo(memory);
    }
  } guard{a, memory, values};
  std::vector<const char*> input_names;
  for (NamedInput& in : inputs) {
    OrtValue* v = nullptr;
    OrtStatus* s = std::visit(
        [&](auto& t) {
          using Element = typename std::decay_t<decltype(t.data)>::value_type;
          int type = std::is_same_v<Element, float> ? kElementFloat : kElementInt64;
          // The length is in bytes, not elements: a 2 by 3 tensor of 64-bit integers passes 6 * 8
          // = 48.
          return a.CreateTensorWithDataAsOrtValue(memory, t.data.empty() ? nullptr : t.data.data(),
                                                  t.data.size() * sizeof(Element), t.shape.data(), t.shape.size(),
                                                  type, &v);
        },
        in.tensor);
    QV_TRY_VOID(check(*rt_, s));
    values.push_back(v);
    input_names.push_back(in.name.c_str());
  }
  std::vector<const char*> output_names;
  for (const std::string& n : outputs_) output_names.push_back(n.c_str());
  // A null slot asks the runtime to allocate that output itself.
  std::vector<OrtValue*> outputs(outputs_.size(), nullptr);
  OrtStatus* s = a.Run(session_, nullptr, input_names.data(), values.data(), values.size(), output_names.data(),
                       output_names.size(), outputs.data());
  // The outputs get their owner before the status is checked, so whatever a failed run did fill in
  // is released on the early return.
  RunOutputs result(rt_, outputs_, std::move(outputs));
  QV_TRY_VOID(check(*rt_, s));
  return result;
}

Result<SessionOptions> SessionOptions::create(const Runtime* rt) {
  OrtSessionOptions* o = nullptr;
  QV_TRY_VOID(check(*rt, rt->api.CreateSessionOptions(&o)));
  return SessionOptions(rt, o);
}

SessionOptions::~SessionOptions() {
  // options_ is null after a move, when the new object has become the owner.
  if (options_) rt_->api.ReleaseSessionOptions(options_);
}

Result<void> SessionOptions::set_optimization_level(int level) {
  return check(*rt_, rt_->api.SetSessionGraphOptimizationLevel(options_, level));
}

Result<void> SessionOptions::set_optimized_model_path(const DbPath& path) {
  return check(*rt_, rt_->api.SetOptimizedModelFilePath(options_, path.c_str()));
}

Result<void> SessionOptions::set_intra_op_threads(int count) {
  return check(*rt_, rt_->api.SetIntraOpNumThreads(options_, count));
}

Result<void> SessionOptions::append_cuda(std::int32_t device, std::uint64_t memory_limit) {
  const Api& a = rt_->api;
  OrtCUDAProviderOptionsV2* cuda = nullptr;
  QV_TRY_VOID(check(*rt_, a.CreateCUDAProviderOptions(&cuda)));
  struct Guard {
    const Api& a;
    OrtCUDAProviderOptionsV2* p;
    ~Guard() { a.ReleaseCUDAProviderOptions(p); }
  } guard{a, cuda};
  std::string id = std::to_string(device), limit = std::to_string(memory_limit);
  // keys[i] pairs with values[i], and the count passed below must equal the length of both arrays.
  // The numbers travel as decimal text, so id and limit must outlive the call.
  const char* keys[] = {"device_id", "arena_extend_strategy", "gpu_mem_limit"};
  const char* values[] = {id.c_str(), "kSameAsRequested", limit.c_str()};
  QV_TRY_VOID(check(*rt_, a.UpdateCUDAProviderOptions(cuda, keys, values, 3)));
  return check(*rt_, a.SessionOptionsAppendExecutionProvider_CUDA_V2(options_, cuda));
}

// Loads the model, then reads the declared inputs and output names once, so that Session can
// answer for them without asking the runtime again.
Result<std::unique_ptr<Session>> SessionOptions::create_session(const DbPath& model) {
  const Api& a = rt_->api;
  OrtSession* session = nullptr;
  QV_TRY_VOID(check(*rt_, a.CreateSession(rt_->env, model.c_str(), options_, &session)));
  // Nothing owns the raw session until make_unique at the end, so each failure before that has to
  // call this.
  auto release = [&] { a.ReleaseSession(session); };
  OrtAllocator* allocator = nullptr;
  if (auto r = check(*rt_, a.GetAllocatorWithDefaultOptions(&allocator)); !r) {
    release();
    return fail(r.error());
  }
  // The runtime allocates the name with the given allocator, so it is copied and then freed
  // through the same one.
  auto name_at = [&](bool input, std::size_t i) -> Result<std::string> {
    char* raw = nullptr;
    QV_TRY_VOID(check(*rt_, input ? a.SessionGetInputName(session, i, allocator, &raw)
                                  : a.SessionGetOutputName(session, i, allocator, &raw)));
    std::string name = raw ? raw : "";
    QV_TRY_VOID(check(*rt_, a.AllocatorFree(allocator, raw)));
    return name;
  };
  // Being a lambda, this lets its many early returns end in one place below, where the session is
  // released.
  auto describe = [&]() -> Result<std::pair<std::vector<DeclaredInput>, std::vector<std::string>>> {
    std::size_t n_in = 0, n_out = 0;
    QV_TRY_VOID(check(*rt_, a.SessionGetInputCount(session, &n_in)));
    QV_TRY_VOID(check(*rt_, a.SessionGetOutputCount(session, &n_out)));
    std::vector<DeclaredInput> inputs;
    for (std::size_t i = 0; i < n_in; ++i) {
      DeclaredInput d;
      QV_TRY(d.name, name_at(true, i));
      OrtTypeInfo* info = nullptr;
      QV_TRY_VOID(check(*rt_, a.SessionGetInputTypeInfo(session, i, &info)));
      struct InfoGuard {
        const Api& a;
        OrtTypeInfo* p;
        ~InfoGuard() { a.ReleaseTypeInfo(p); }
      } guard{a, info};
      int kind = 0;
      QV_TRY_VOID(check(*rt_, a.GetOnnxTypeFromTypeInfo(info, &kind)));
      d.is_tensor = kind == static_cast<int>(OnnxType::Tensor);
      const OrtTensorTypeAndShapeInfo* tensor = nullptr;
      // The tensor info is a view into info and is not released on its own; it must be read before
      // the guard ends. An input that is no tensor is still listed, with element type 0 and an
      // empty shape.
      if (d.is_tensor) QV_TRY_VOID(check(*rt_, a.CastTypeInfoToTensorInfo(info, &tensor)));
      if (tensor) {
        QV_TRY_VOID(check(*rt_, a.GetTensorElementType(tensor, &d.element_type)));
        std::size_t rank = 0;
        QV_TRY_VOID(check(*rt_, a.GetDimensionsCount(tensor, &rank)));
        d.shape.resize(rank);
        QV_TRY_VOID(check(*rt_, a.GetDimensions(tensor, d.shape.data(), rank)));
      }
      inputs.push_back(std::move(d));
    }
    std::vector<std::string> outputs;
    for (std::size_t i = 0; i < n_out; ++i) {
      QV_TRY(std::string name, name_at(false, i));
      outputs.push_back(std::move(name));
    }
    return std::pair(std::move(inputs), std::move(outputs));
  };
  auto described = describe();
  if (!described) {
    release();
    return fail(described.error());
  }
  return std::make_unique<Session>(rt_, session, std::move(described->first), std::move(described->second));
}

}  // namespace qv::models::ort
