// model.json and embeddings.json: arbitrary text is refused or read, and what
// is read writes back to a text that reads back equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/install/install.h"
#include "models/model/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = qv::models::model::ModelManifest::parse(text)) {
    auto written = m->to_json();
    if (written) {
      auto back = qv::models::model::ModelManifest::parse(*written);
      if (!back || !(*back == *m)) std::abort();
    }
  }
  if (auto s = qv::models::install::State::parse(text)) {
    auto written = s->to_json();
    if (written) {
      auto back = qv::models::install::State::parse(*written);
      if (!back || !(*back == *s)) std::abort();
    }
  }
  return 0;
}
