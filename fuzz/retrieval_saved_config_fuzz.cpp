// The stored index configuration: arbitrary text is refused or read, and a
// configuration read from it (with finite numbers) writes back to a text that
// reads back the same.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "retrieval/persist/saved_config.h"

// Follows text to SavedConfig to config, then back through JSON to a second config. Refusing the
// input at either of the first two steps is a valid outcome; once a finite config exists, a
// failure on the way back aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qv::retrieval::persist::SavedConfig;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto saved = SavedConfig::deserialize(text);
  if (!saved) return 0;
  auto config = saved->to_config();
  if (!config) return 0;
  const std::string written = SavedConfig::from(*config).to_json();
  auto again = SavedConfig::deserialize(written);
  // A NaN compares unequal to itself, and JSON has no literal for NaN or infinity, so the equality
  // test at the end only means something when these numbers are finite.
  const bool finite = std::isfinite(config->oversample) && std::isfinite(config->lexical_coverage) &&
                      std::isfinite(config->lexical_proximity) && std::isfinite(config->lexical_phrase) &&
                      std::isfinite(config->lexical_heading_boost) && std::isfinite(config->mmr_lambda) &&
                      std::isfinite(config->fusion.parameter) && std::isfinite(config->adaptive.base) &&
                      std::isfinite(config->adaptive.out_of_vocabulary_gain) &&
                      std::isfinite(config->adaptive.identifier_gain) &&
                      std::isfinite(config->adaptive.separation_gain) && std::isfinite(config->adaptive.coverage_gain) &&
                      std::isfinite(config->adaptive.floor) && std::isfinite(config->adaptive.ceiling);
  if (!finite) return 0;
  if (!again) std::abort();
  auto back = again->to_config();
  // Configs are compared rather than texts, because the input may differ from the written JSON in
  // spacing or key order and still mean the same.
  if (!back || !(*back == *config)) std::abort();
  return 0;
}
