/*
 * Builds the settings a model is opened with and parses their text forms. Model fields come from
 * the manifest, the batch size and device from the caller, and threads and device from the
 * machine's configuration, which is applied over options already filled in. Unknown device or
 * optimisation names are errors, not defaults.
 */
#include "models/embed_onnx/options.h"

#include <limits>

#include "models/error.h"
#include "models/install/install.h"
#include "models/model/environment.h"

namespace qv::models::embed_onnx {

namespace {

// Why a card ordinal did not parse as a signed 32-bit number, or none.
std::optional<std::string> ordinal_refusal(std::string_view text, std::int32_t& out) {
  bool negative = false;
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Tested on the whole text, so that a lone sign gets the invalid-digit message instead.
  if (text.empty()) return "cannot parse integer from empty string";
  if (digits.empty()) return "invalid digit found in string";
  std::int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    v = v * 10 + (c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing on long input. Exactly
    // 2^31 passes, since -2147483648 is valid; without the minus sign the later check refuses it.
    if (v > std::int64_t{1} << 31) return negative ? "number too small to fit in target type" : "number too large to fit in target type";
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max()) return "number too large to fit in target type";
  out = static_cast<std::int32_t>(v);
  return std::nullopt;
}

}  // namespace

Result<Device> Device::parse(std::string_view text) {
  // Only the outer ends are trimmed: " CUDA:1 " gives card 1, while "cuda: 1" fails on the inner
  // space.
  std::string t = model::ascii_lower(model::trim(text));
  if (t == "cpu") return Device::cpu();
  if (t == "cuda") return Device::cuda(0);
  if (t.starts_with("cuda:")) {
    std::string rest = t.substr(5);
    std::int32_t card = 0;
    if (auto why = ordinal_refusal(rest, card)) return fail(error(rest + " is not a card ordinal: " + *why));
    return Device::cuda(card);
  }
  return fail(error("unknown device " + t + ", expected cpu, cuda or cuda:N"));
}

std::string Device::label() const { return kind == Kind::Cpu ? "cpu" : "cuda:" + std::to_string(ordinal); }

Result<Optimization> parse_optimization(std::string_view text) {
  std::string t = model::ascii_lower(model::trim(text));
  if (t == "off" || t == "none" || t == "disable") return Optimization::Disable;
  if (t == "basic" || t == "level1") return Optimization::Basic;
  if (t == "extended" || t == "level2") return Optimization::Extended;
  if (t == "all" || t == "level3") return Optimization::All;
  return fail(error("unknown optimization level " + t + ", expected disable, basic, extended or all"));
}

// Fields not set here, such as device, threads and batch_budget, keep their defaults.
OnnxOptions OnnxOptions::for_model(const model::ModelManifest& m) {
  OnnxOptions o;
  o.prefixes = m.prefixes;
  o.output_name = m.output_name;
  o.dims = m.dims;
  o.max_tokens = m.max_tokens;
  o.pooling = m.pooling;
  o.layer_norm = m.layer_norm;
  o.token_type_ids = m.token_type_ids;
  o.output = m.output;
  return o;
}

OnnxOptions OnnxOptions::for_model_on(const model::ModelManifest& m, std::uint64_t batch, Device device) {
  OnnxOptions o = for_model(m);
  o.max_batch = batch;
  o.device = device;
  return o;
}

Result<OnnxOptions> OnnxOptions::with_configured_machine(OnnxOptions options) {
  // Threads change only when configured, but the device is replaced whatever the options held,
  // including one set by for_model_on.
  if (auto t = install::configured_threads().threads) options.threads = *t;
  QV_TRY(options.device, Device::parse(install::configured_device().device));
  return options;
}

}  // namespace qv::models::embed_onnx
