// Declarations: the input split at line feeds is a list of arguments; a
// declaration that parses is stored as its config rows and reads back from
// them as the same options.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "search/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      arguments.emplace_back();
    } else {
      arguments.back() += static_cast<char>(data[i]);
    }
  }
  auto parsed = qv::search::options::parse(arguments);
  if (!parsed) return 0;
  auto back = qv::search::options::from_config(parsed->config_rows(), *parsed);
  if (!back || *back != *parsed) std::abort();
  return 0;
}
