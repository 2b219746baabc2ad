// A size, an overlap and a text: the windows cover the text from its first
// character to its last, each of one to size characters, each starting after
// the one before and no later than its end (right at it without overlap).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ext/vtab/chunk.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  if (size < 2) return 0;
  const std::uint64_t window = 1 + data[0] % 64;
  const std::uint64_t overlap = data[1] % window;
  std::vector<char32_t> text;
  for (std::size_t i = 2; i < size; ++i) {
    const std::uint8_t b = data[i];
    text.push_back(b < 0xF0 ? static_cast<char32_t>(b) : static_cast<char32_t>(0x2000 + (b & 0x0F)));
  }
  const std::vector<chunk::Window> w = chunk::windows_of(text, window, overlap);
  if (text.empty()) {
    check(w.empty());
    return 0;
  }
  check(!w.empty() && w[0].start == 0 && w.back().start + w.back().length == text.size());
  for (std::size_t k = 0; k < w.size(); ++k) {
    check(w[k].length >= 1 && w[k].length <= window);
    if (k == 0) continue;
    const std::uint64_t end = w[k - 1].start + w[k - 1].length;
    check(w[k].start > w[k - 1].start && w[k].start <= end);
    if (overlap == 0) check(w[k].start == end);
  }
  return 0;
}
