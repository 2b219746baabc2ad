/*
 * Turns a row's key columns into the bytes a tree orders its keys by, in one of two forms. The
 * public encoders funnel through encode_ordered, which reserves space, into encode_into, which
 * picks the form. The integer form packs the key into one big-endian word with the sign bit
 * flipped; the tagged form joins the columns' self-delimiting bytes and inverts those of
 * descending columns.
 */
#include "tree/keyenc.h"

#include <cmath>
#include <limits>

#include "tree/key.h"

namespace qv::tree {
namespace {

constexpr double kTwo63 = 9223372036854775808.0;
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

void put_be(ByteVec& out, std::uint64_t v) {
  const std::size_t at = out.size();
  out.resize(at + 8);
  bytes::store_be(out.data() + at, 8, v);
}

// Collations and sort orders play no part here. Flipping the sign bit makes unsigned byte order
// match signed order: -1 becomes 7FFFFFFFFFFFFFFF and 5 becomes 8000000000000005. A key of several
// datums, or of one text or blob, gets the highest word unless its first datum is nullish.
void encode_integer_form(std::span<const Datum> datums, ByteVec& out) {
  if (datums.empty()) return;
  const Datum& first = datums[0];
  if (first.is_nullish()) return put_be(out, 0);
  if (datums.size() == 1 && first.is_integer())
    return put_be(out, static_cast<std::uint64_t>(first.as_integer()) ^ kSignBit);
  if (datums.size() == 1 && first.is_real()) {
    const double x = first.as_real();
    if (x <= -kTwo63) return put_be(out, 0);
    if (x >= kTwo63) return put_be(out, ~std::uint64_t{0});
    // The two range checks above keep this cast defined. Floor, not truncation, keeps negatives in
    // order: -2.5 shares the word of -3.
    return put_be(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(std::floor(x))) ^ kSignBit);
  }
  put_be(out, ~std::uint64_t{0});
}

// An estimate, not a bound: escaping zero bytes can make a text longer than this, and the vector
// then grows. Sums saturate instead of wrapping to a small number.
std::size_t reservation(std::span<const Datum> datums) {
  std::size_t n = 0;
  for (const Datum& d : datums) {
    std::size_t add = 11;
    if (d.is_integer() || d.is_real()) add = 19;
    if (d.has_bytes()) {
      add = d.bytes().size() > std::numeric_limits<std::size_t>::max() - 15 ? std::numeric_limits<std::size_t>::max()
                                                                             : d.bytes().size() + 15;
    }
    n = n > std::numeric_limits<std::size_t>::max() - add ? std::numeric_limits<std::size_t>::max() : n + add;
  }
  return n;
}

}  // namespace

std::optional<KeyEncoding> KeyEncoding::from_byte(std::uint8_t byte) {
  if (byte == Integer) return KeyEncoding(Integer);
  if (byte == Tagged) return KeyEncoding(Tagged);
  return std::nullopt;
}

void KeyEncoding::encode_into(std::span<const Datum> datums, std::span<const Collation> collations,
                              std::span<const std::uint8_t> sort_orders, ByteVec& out) const {
  if (form_ == Integer) return encode_integer_form(datums, out);
  for (std::size_t i = 0; i < datums.size(); ++i) {
    const std::size_t from = out.size();
    key::encode_into_with(datums[i], i < collations.size() ? collations[i] : Collation(), out);
    if (i < sort_orders.size() && sort_orders[i] == 1) {
      // Inverts this column's bytes and none before them. Since no tagged form is a proper prefix
      // of another, this reverses the order exactly: text "a", 02 61 00 00, becomes FD 9E FF FF.
      for (std::size_t k = from; k < out.size(); ++k) out[k] = static_cast<std::uint8_t>(~out[k]);
    }
  }
}

ByteVec KeyEncoding::encode_ordered(std::span<const Datum> datums, std::span<const Collation> collations,
                                    std::span<const std::uint8_t> sort_orders) const {
  ByteVec out;
  out.reserve(form_ == Integer ? 8 : reservation(datums));
  encode_into(datums, collations, sort_orders, out);
  return out;
}

ByteVec KeyEncoding::encode_under(std::span<const Datum> datums, std::span<const Collation> collations) const {
  return encode_ordered(datums, collations, {});
}

ByteVec KeyEncoding::encode(std::span<const Datum> datums) const { return encode_ordered(datums, {}, {}); }

}  // namespace qv::tree
