// Arbitrary format texts and arguments through printf(): formatting never
// faults, a malformed format is NULL, and no result is wider than the widest
// request allows. Input: the format, then NUL-separated arguments (an
// argument starting with 'i' or 'r' is read as an integer or real).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "scalar/printf.h"

namespace {

using namespace qv;

void check(bool ok) {
  if (!ok) std::abort();
}

// The executor refuses requests above the length limit before formatting.
constexpr std::uint64_t kLimit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= input.size() && pieces.size() < 16) {
    const std::size_t nul = input.find('\0', start);
    const std::size_t end = nul == std::string_view::npos ? input.size() : nul;
    pieces.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::vector<Value> args;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& p = pieces[i];
    if (i > 0 && !p.empty() && p[0] == 'i') {
      args.push_back(Value::integer(std::strtoll(p.c_str() + 1, nullptr, 10)));
    } else if (i > 0 && !p.empty() && p[0] == 'r') {
      args.push_back(Value::real(std::strtod(p.c_str() + 1, nullptr)));
    } else {
      args.push_back(Value::borrowed_text(p));
    }
  }
  const std::optional<std::uint64_t> widest = printf::widest_request(args);
  if (widest && *widest > kLimit) return 0;
  const Value out = printf::format(args);
  if (out.is_null()) return 0;
  check(out.is_text());
  // Every conversion adds at most its field, its precision or a rendered
  // argument (a quoted one at most doubled, plus quotes) beyond the format.
  std::uint64_t bound = pieces[0].size();
  for (const std::string& p : pieces) bound += 2 * p.size() + 2;
  std::uint64_t conversions = 0;
  for (char c : pieces[0]) conversions += c == '%';
  bound += conversions * (4 * (widest.value_or(0) + 1) + 2000);
  check(out.bytes().size() <= bound);
  return 0;
}
