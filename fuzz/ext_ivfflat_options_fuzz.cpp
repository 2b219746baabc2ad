// Module argument texts (split at NUL bytes): parsing the options never
// faults, and what it accepts has a width, at least one list and no more
// probes than lists.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ext/vtab/ivfflat.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back() += static_cast<char>(data[i]);
    }
  }
  auto options = qv::ivfflat::parse_options(arguments);
  if (!options) {
    check(options.error().detail().starts_with("ivfflat: "));
    return 0;
  }
  check(options->dims > 0 && options->lists >= 1 && options->probes >= 1 && options->probes <= options->lists);
  return 0;
}
