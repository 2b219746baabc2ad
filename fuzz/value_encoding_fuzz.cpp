// Arbitrary bytes as UTF-8 and as UTF-16: conversions never fault, UTF-16
// survives UTF-16 -> UTF-8 -> UTF-16 unchanged (unpaired surrogates too), and
// the UTF-8 readers consume exactly the input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "value/encoding.h"

namespace {

using namespace qv;

// Drives the same bytes through the converters as UTF-16 in both byte orders, then as UTF-8 into
// UTF-16 and back, and steps through them one character at a time. A failed condition aborts,
// which is how the fuzzer learns of it.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan input(data, size);
  // Clearing the low bit drops an odd last byte, so 7 bytes compare as 6; the converters still get
  // the whole input.
  const ByteSpan even = input.first(size & ~std::size_t{1});
  for (TextEncoding enc : {TextEncoding::Utf16Le, TextEncoding::Utf16Be}) {
    const encoding::CowBytes utf8 = encoding::to_utf8(input, enc);
    const encoding::CowBytes back = encoding::from_utf8(utf8.span(), enc);
    check(back.span().size() == even.size());
    check(std::equal(back.span().begin(), back.span().end(), even.begin()));
    const encoding::CowBytes other = encoding::convert(input, enc, enc == TextEncoding::Utf16Le ? TextEncoding::Utf16Be : TextEncoding::Utf16Le);
    check(other.size() == even.size());
  }

  const encoding::CowBytes utf16 = encoding::from_utf8(input, TextEncoding::Utf16Le);
  check(utf16.size() % 2 == 0);
  std::size_t position = 0;
  std::size_t characters = 0;
  while (auto cp = encoding::next_utf8(input, position)) {
    // A length of at least 1 also guarantees that the loop moves forward and ends.
    check(cp->length >= 1 && cp->length <= 4 && cp->value < 0x110000);
    position += cp->length;
    ++characters;
  }
  check(position == size);
  // A character takes one or two UTF-16 units, so 3 characters need at least 6 bytes.
  check(utf16.size() >= 2 * characters);
  check(encoding::utf8_character_count(input) <= size);
  check(encoding::utf8_character_count_to_nul(input) <= encoding::utf8_character_count(input));
  if (auto first = encoding::read_utf8_sqlite(input)) check(first->length >= 1 && first->length <= size);
  // Well-formed UTF-8 comes back unchanged through UTF-16.
  const encoding::CowBytes again = encoding::to_utf8(utf16.span(), TextEncoding::Utf16Le);
  // The comparison is between UTF-16 forms, since malformed UTF-8 need not come back byte for
  // byte.
  const encoding::CowBytes twice = encoding::from_utf8(again.span(), TextEncoding::Utf16Le);
  check(twice.size() == utf16.size() && std::equal(twice.span().begin(), twice.span().end(), utf16.span().begin()));
  return 0;
}
