// Arbitrary REGEXP patterns and subjects: compiling never faults and either
// gives a program within the instruction cap or one of the fixed messages;
// matching never faults and its work stays within text length times program
// length (twice that, counting class members). Input: the pattern, a NUL
// byte, then the subject.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scalar/regexp.h"

namespace {

using namespace qv;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kMessages[] = {
    "unrecognized character", "unmatched '('", "'*' without operand", "'+' without operand",
    "'?' without operand", "'{m,n}' without operand", "unmatched '{'", "n less than m in '{m,n}'",
    "both m and n are zero in '{m,n}'", "unclosed '['", "POSIX character classes not supported",
    "unknown \\ escape", "REGEXP pattern too big",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan input(data, size);
  std::size_t split = 0;
  while (split < size && data[split] != 0) ++split;
  const ByteSpan pattern = input.first(split);
  const ByteSpan subject = split < size ? input.subspan(split + 1) : ByteSpan();
  const auto program = regexp::Regexp::compile(pattern);
  if (!program) {
    bool known = false;
    for (std::string_view m : kMessages) known = known || m == program.error();
    check(known);
    return 0;
  }
  check(!program->ops().empty() && program->ops().size() <= regexp::kMaxInstructions);
  check(program->ops().back() == regexp::Op::Accept);
  check(program->prefix().size() < 14);
  std::uint64_t visits = 0;
  const bool matched = program->matches(subject, visits);
  // Each index enters the thread set once per character and each class scans
  // its members once per character; a copied jump may also land on a member.
  check(visits <= 2 * (subject.size() + 2) * program->ops().size());
  check(matched == program->matches(subject));
  return 0;
}
