// Lexical terms: any UTF-8 text gives non-empty UTF-8 terms, the same for
// queries as for chunks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "retrieval/tokenize/tokenizer.h"
#include "vfs/path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto tokenizer = qv::retrieval::tokenize::Tokenizer::defaults();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!qv::utf8::is_valid(text)) return 0;
  const auto terms = tokenizer.terms(text);
  for (const auto& t : terms) {
    if (t.empty() || !qv::utf8::is_valid(t)) std::abort();
  }
  if (tokenizer.query_terms(text) != terms) std::abort();
  return 0;
}
