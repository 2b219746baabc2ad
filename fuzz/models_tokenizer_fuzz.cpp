// tokenizer.json: arbitrary text is refused or loads; a loaded tokenizer
// encodes a text, a pair under only-second truncation, and decodes what it
// made, without crashing.
#include <cstdint>
#include <string>
#include <string_view>

#include "models/model_tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::models::model_tokenizer;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The JSON, then after a NUL byte the text to encode.
  const std::size_t cut = input.find('\0');
  const std::string_view json = input.substr(0, cut);
  const std::string text(cut == std::string_view::npos ? std::string_view("the cat sat") : input.substr(cut + 1));
  auto t = Tokenizer::from_json(json);
  if (!t) return 0;
  if (auto e = t->encode(text, true)) (void)t->decode(e->ids, true);
  if (t->set_truncation(Truncation{8, 0, TruncationStrategy::OnlySecond, TruncationDirection::Right})) {
    if (auto e = t->encode_pair(text, text, true)) (void)t->decode(e->ids, false);
  }
  return 0;
}
