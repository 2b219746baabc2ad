#pragma once
// A thin layer over ONNX Runtime's C interface (API version 22), reached
// through the function table of a library opened by path at run time. Only
// the positions the model layer calls are declared, each with its parameter
// list; the library, once opened, stays open for the life of the process.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "models/embed_onnx/tensor.h"
#include "vfs/path.h"

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtRunOptions;
struct OrtCUDAProviderOptionsV2;

namespace qv::models::ort {

inline constexpr std::uint32_t kApiVersion = 22;

enum class LoggingLevel : int { Verbose = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };
enum class OnnxType : int { Unknown = 0, Tensor = 1 };
enum class AllocatorType : int { Device = 0, Arena = 1 };
enum class MemType : int { Cpu = -1, Default = 0 };

// The function table at the positions the layer calls.
struct Api {
  OrtStatus* (*CreateStatus)(int code, const char* message);                                       // 0
  int (*GetErrorCode)(const OrtStatus*);                                                            // 1
  const char* (*GetErrorMessage)(const OrtStatus*);                                                 // 2
  OrtStatus* (*CreateEnv)(int level, const char* log_id, OrtEnv** out);                             // 3
  OrtStatus* (*CreateSession)(const OrtEnv*, const char* path, const OrtSessionOptions*, OrtSession** out);  // 7
  OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names, const OrtValue* const* inputs,
                    std::size_t input_count, const char* const* output_names, std::size_t output_count,
                    OrtValue** outputs);                                                           // 9
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);                                      // 10
  OrtStatus* (*SetOptimizedModelFilePath)(OrtSessionOptions*, const char* path);                    // 11
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, int level);                    // 23
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int count);                                // 24
  OrtStatus* (*SessionGetInputCount)(const OrtSession*, std::size_t* out);                          // 30
  OrtStatus* (*SessionGetOutputCount)(const OrtSession*, std::size_t* out);                         // 31
  OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession*, std::size_t index, OrtTypeInfo** out);   // 33
  OrtStatus* (*SessionGetInputName)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);   // 36
  OrtStatus* (*SessionGetOutputName)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);  // 37
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, std::size_t bytes,
                                               const std::int64_t* shape, std::size_t rank, int element_type,
                                               OrtValue** out);                                    // 49
  OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out);                                        // 51
  OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo** out);  // 55
  OrtStatus* (*GetOnnxTypeFromTypeInfo)(const OrtTypeInfo*, int* out);                              // 56
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out);                   // 60
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);             // 61
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, std::int64_t* out, std::size_t length);  // 62
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);     // 64
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);            // 65
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);         // 69
  OrtStatus* (*AllocatorFree)(OrtAllocator*, void* p);                                              // 76
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);                                 // 78
  void (*ReleaseEnv)(OrtEnv*);                                                                      // 92
  void (*ReleaseStatus)(OrtStatus*);                                                                // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);                                                        // 94
  void (*ReleaseSession)(OrtSession*);                                                              // 95
  void (*ReleaseValue)(OrtValue*);                                                                  // 96
  void (*ReleaseTypeInfo)(OrtTypeInfo*);                                                            // 98
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);                                // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions*);                                                // 100
  OrtStatus* (*SessionOptionsAppendExecutionProvider_CUDA_V2)(OrtSessionOptions*, const OrtCUDAProviderOptionsV2*);  // 204
  OrtStatus* (*CreateCUDAProviderOptions)(OrtCUDAProviderOptionsV2** out);                          // 205
  OrtStatus* (*UpdateCUDAProviderOptions)(OrtCUDAProviderOptionsV2*, const char* const* keys,
                                          const char* const* values, std::size_t count);           // 206
  void (*ReleaseCUDAProviderOptions)(OrtCUDAProviderOptionsV2*);                                    // 208
};

// The runtime brought up: the table and the process-wide environment.
struct Runtime {
  Api api;
  OrtEnv* env = nullptr;
  std::string version;
};

// Opens the library at `path`, takes table version 22 and creates the
// environment, once per process; the loader's or runtime's message on failure.
Result<const Runtime*> load_from(const DbPath& path);
// The runtime, brought up on first use from an earlier load_from, else from
// ORT_DYLIB_PATH when set, else by the library search for
// "libonnxruntime.so.1"; none when no library could be brought up.
const Runtime* runtime();

// Opens the CUDA runtime libraries of `cuda_dir` and the cuDNN libraries of
// `cudnn_dir` (each when given) so that the CUDA provider finds them loaded.
Result<void> preload_cuda(const std::optional<DbPath>& cuda_dir, const std::optional<DbPath>& cudnn_dir);

// The message of a status, which is released; success for none.
Result<void> check(const Runtime& rt, OrtStatus* status);

// One declared input of a session.
struct DeclaredInput {
  std::string name;
  bool is_tensor = false;
  int element_type = 0;
  std::vector<std::int64_t> shape;  // dynamic dimensions below 1
};

class SessionOptions;

// The outputs of one run, by name.
class RunOutputs {
 public:
  RunOutputs(const Runtime* rt, std::vector<std::string> names, std::vector<OrtValue*> values);
  RunOutputs(RunOutputs&&) noexcept;
  RunOutputs& operator=(RunOutputs&&) = delete;
  ~RunOutputs();
  const std::vector<std::string>& names() const { return names_; }
  bool has(const std::string& name) const;
  // The output as 32-bit floats with its shape.
  Result<FloatTensor> read_f32(const std::string& name) const;

 private:
  const Runtime* rt_;
  std::vector<std::string> names_;
  std::vector<OrtValue*> values_;
};

class Session {
 public:
  Session(const Runtime* rt, OrtSession* session, std::vector<DeclaredInput> inputs, std::vector<std::string> outputs)
      : rt_(rt), session_(session), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  const std::vector<DeclaredInput>& inputs() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }
  // Runs with the named inputs (their buffers are lent, not copied), asking
  // for every output; the runtime's message on failure.
  Result<RunOutputs> run(std::vector<NamedInput>& inputs);

 private:
  const Runtime* rt_;
  OrtSession* session_;
  std::vector<DeclaredInput> inputs_;
  std::vector<std::string> outputs_;
};

// Session options under construction.
class SessionOptions {
 public:
  static Result<SessionOptions> create(const Runtime* rt);
  SessionOptions(SessionOptions&& o) noexcept : rt_(o.rt_), options_(o.options_) { o.options_ = nullptr; }
  SessionOptions& operator=(SessionOptions&&) = delete;
  ~SessionOptions();

  Result<void> set_optimization_level(int level);
  Result<void> set_optimized_model_path(const DbPath& path);
  Result<void> set_intra_op_threads(int count);
  // CUDA through the string-keyed provider options: device id, the arena
  // growing by what is asked, and the memory limit in bytes.
  Result<void> append_cuda(std::int32_t device, std::uint64_t memory_limit);
  Result<std::unique_ptr<Session>> create_session(const DbPath& model);

 private:
  SessionOptions(const Runtime* rt, OrtSessionOptions* options) : rt_(rt), options_(options) {}
  const Runtime* rt_;
  OrtSessionOptions* options_;
};

}  // namespace qv::models::ort
