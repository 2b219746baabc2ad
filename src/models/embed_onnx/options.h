#pragma once
// The settings a model is opened with: its model fields from the manifest,
// and the session's device, threads, memory limit, optimisation level and
// batching.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "models/model/manifest.h"
#include "vfs/path.h"

namespace qv::models::embed_onnx {

struct Device {
  enum class Kind : std::uint8_t { Cpu = 0, Cuda = 1 };
  Kind kind = Kind::Cpu;
  std::int32_t ordinal = 0;

  static Device cpu() { return {}; }
  static Device cuda(std::int32_t card) { return {Kind::Cuda, card}; }
  bool is_cuda() const { return kind == Kind::Cuda; }
  static Result<Device> parse(std::string_view text);
  std::string label() const;
  friend bool operator==(const Device&, const Device&) = default;
};

// The runtime's graph optimisation levels (0, 1, 2 and 99 of its interface).
enum class Optimization : std::int32_t { Disable = 0, Basic = 1, Extended = 2, All = 99 };
Result<Optimization> parse_optimization(std::string_view text);

struct OnnxOptions {
  model::Prefixes prefixes = model::Prefixes::nomic();
  std::uint64_t dims = 768;
  std::uint64_t max_tokens = 1900;
  model::Pooling pooling = model::Pooling::Mean;
  bool layer_norm = false;
  bool token_type_ids = true;
  model::Output output = model::Output::TokenEmbeddings;
  std::string output_name;
  Device device;
  std::optional<std::uint64_t> threads;
  std::optional<std::uint64_t> gpu_memory_limit;
  Optimization optimization = Optimization::All;
  std::optional<DbPath> optimized_model_path;
  std::uint64_t max_batch = 16;
  std::uint64_t batch_budget = 24000000;

  static OnnxOptions for_model(const model::ModelManifest& m);
  static OnnxOptions for_model_on(const model::ModelManifest& m, std::uint64_t batch, Device device);
  // Threads and device from the environment or the install state.
  static Result<OnnxOptions> with_configured_machine(OnnxOptions options);
  OnnxOptions clone() const { return *this; }
  friend bool operator==(const OnnxOptions&, const OnnxOptions&) = default;
};

}  // namespace qv::models::embed_onnx
