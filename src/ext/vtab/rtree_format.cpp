/*
 * Translates between node blobs and entries, and turns column arguments and SQL values into the
 * names and coordinates the tree works with. A node is a four-byte header, height then entry
 * count, followed by equally wide entries of an eight-byte id and 32-bit float corners, all
 * big-endian. Corners are doubles in memory and lose precision when encoded, so coordinate_of
 * rounds non-integer bounds to floats beforehand. Decoding checks each entry against the blob's
 * length rather than relying on the stored count.
 */
#include "ext/vtab/rtree_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "ext/vtab/argument_text.h"
#include "value/encoding.h"

namespace qv::rtree {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Fills from the last byte backwards, so the stored order does not depend on the machine's byte
// order.
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
// The nearest float (ties to even); beyond the float range an infinity, as
// the hardware rounds, without the undefined conversion of an out-of-range value.
float nearest_float(double d) {
  constexpr double kLargest = 3.4028234663852886e38;  // FLT_MAX
  constexpr double kHalfUlp = 1.0141204801825835e31;   // 2^103, half the spacing at FLT_MAX
  // The exact halfway point already goes to infinity, as ties to even demand. NaN fails both range
  // tests and passes through the plain cast.
  if (d > kLargest) return d < kLargest + kHalfUlp ? static_cast<float>(kLargest) : HUGE_VALF;
  if (d < -kLargest) return d > -kLargest - kHalfUlp ? static_cast<float>(-kLargest) : -HUGE_VALF;
  return static_cast<float>(d);
}

void put_f32(std::uint8_t* p, double d) {
  const float f = nearest_float(d);
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  for (int i = 3; i >= 0; --i, bits >>= 8) p[i] = static_cast<std::uint8_t>(bits);
}
double get_f32(const std::uint8_t* p) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits = (bits << 8) | p[i];
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

double parse_decimal(std::string_view s) {
  s = vtab::trim_unicode_space(s);
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  double x = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::general);
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return 0;
  // The whole text must be a number: "12abc" gives 0, not 12.
  if (end != s.data() + s.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves x unchanged: give the overflowed or underflowed value.
    const bool negative = s[0] == '-';
    const std::size_t e = s.find_first_of("eE");
    // The sign of the exponent tells the two range errors apart: "1e999" becomes infinity,
    // "1e-999" zero and "-1e-999" negative zero.
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    x = tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
  }
  return x;
}

}  // namespace

Result<ParsedColumns> parse_arguments(const std::vector<std::string>& arguments) {
  ParsedColumns out;
  for (const std::string& argument : arguments) {
    std::string_view text = argument;
    std::size_t begin = 0;
    while (begin < text.size() && is_space(text[begin])) ++begin;
    // Only the first word of an argument counts, so "x0 REAL" gives the column x0 and "+label
    // TEXT" the auxiliary column label.
    std::string_view token = text;
    if (begin < text.size()) {
      std::size_t end = begin;
      while (end < text.size() && !is_space(text[end])) ++end;
      token = text.substr(begin, end - begin);
    }
    if (!token.empty() && token[0] == '+') {
      out.auxiliary.emplace_back(token.substr(1));
    } else {
      out.columns.emplace_back(token);
    }
  }
  const std::size_t n = out.columns.size();
  // One id column plus a minimum and maximum per dimension makes the count odd: 3 for one
  // dimension, 11 for five. Auxiliary columns are not counted.
  if (n % 2 == 0 || n < 3 || n > 11) {
    return fail(DbError::detailed(code::kError, "an rtree table needs an odd number of columns between 3 and 11"));
  }
  return out;
}

std::size_t new_node_size(std::size_t d, std::optional<std::uint64_t> page_size) {
  const std::size_t e = entry_width(d);
  std::uint64_t cells = 0;
  if (page_size) {
    // A page below 68 bytes gives zero cells instead of wrapping the unsigned subtraction. With
    // 512-byte pages and 24-byte entries (two dimensions), 444 / 24 gives 18 cells before the
    // limits below apply.
    cells = (*page_size < 68 ? 0 : *page_size - 68) / e;
  } else {
    cells = 4028 / e;
  }
  if (cells < 3) cells = 2;
  if (cells > kMaxCells) cells = kMaxCells;
  return static_cast<std::size_t>(cells) * e + 4;
}

// The header is taken off first and a remainder too small for an entry is ignored: 436 bytes with
// 24-byte entries hold 18, if kMaxCells allows it.
std::size_t capacity(std::size_t size, std::size_t d) {
  const std::size_t cells = (size < 4 ? 0 : size - 4) / entry_width(d);
  return cells > kMaxCells ? kMaxCells : cells;
}

std::uint16_t height_of(ByteSpan blob) { return blob.size() < 4 ? 0 : get_u16(blob.data()); }
std::uint16_t count_of(ByteSpan blob) { return blob.size() < 4 ? 0 : get_u16(blob.data() + 2); }

// In two dimensions entry 1 spans bytes 28 to 51, so a blob shorter than 52 bytes yields nullopt
// for it.
std::optional<RTreeEntry> decode_entry(ByteSpan blob, std::size_t i, std::size_t d) {
  const std::size_t e = entry_width(d);
  const std::size_t at = 4 + i * e;
  if (blob.size() < 4 || at + e > blob.size()) return std::nullopt;
  RTreeEntry entry;
  entry.id = static_cast<std::int64_t>(get_u64(blob.data() + at));
  entry.corners.reserve(2 * d);
  for (std::size_t k = 0; k < 2 * d; ++k) entry.corners.push_back(get_f32(blob.data() + at + 8 + 4 * k));
  return entry;
}

std::vector<RTreeEntry> decode_node(ByteSpan blob, std::size_t d) {
  std::vector<RTreeEntry> out;
  const std::uint16_t count = count_of(blob);
  out.reserve(count + 1u);  // room for the entry an insertion appends
  for (std::size_t i = 0; i < count; ++i) {
    // A count larger than the blob can hold loses the entries beyond its end, so the result may be
    // shorter than count_of says.
    if (auto entry = decode_entry(blob, i, d)) out.push_back(std::move(*entry));
  }
  return out;
}

// Overwrites the blob in place and never resizes it; bytes after the last entry keep their old
// content. The blob must already have its full node size and room for the entries, because one
// that does not fit is skipped although the header counts it.
void encode_node(ByteVec& blob, std::uint16_t height, const std::vector<RTreeEntry>& entries) {
  if (blob.size() >= 4) {
    put_u16(blob.data(), height);
    put_u16(blob.data() + 2, static_cast<std::uint16_t>(entries.size()));
  }
  for (std::size_t j = 0; j < entries.size(); ++j) {
    const std::size_t corners = entries[j].corners.size() / 2 * 2;
    const std::size_t w = 8 + 4 * corners;
    const std::size_t at = 4 + j * w;
    if (at + w > blob.size()) continue;
    put_u64(blob.data() + at, static_cast<std::uint64_t>(entries[j].id));
    for (std::size_t k = 0; k < corners; ++k) put_f32(blob.data() + at + 8 + 4 * k, entries[j].corners[k]);
  }
}

double coordinate_of(const Value* value, bool integer, Bound bound) {
  if (value == nullptr) return 0;
  double x = 0;
  switch (value->storage_class()) {
    case StorageClass::Integer: x = static_cast<double>(value->as_integer()); break;
    case StorageClass::Real: x = value->as_real(); break;
    case StorageClass::Text: {
      const encoding::CowBytes utf8 = value->as_text().utf8_bytes();
      x = parse_decimal(std::string_view(reinterpret_cast<const char*>(utf8.span().data()), utf8.size()));
      break;
    }
    default: x = 0; break;
  }
  // Halves round away from zero, 2.5 to 3 and -2.5 to -3, and the bound plays no part.
  if (integer) return std::round(x);
  double f = nearest_float(x);
  constexpr double kDown = 1.0 - 1.0 / 8388608.0;
  constexpr double kUp = 1.0 + 1.0 / 8388608.0;
  // A float that landed inside the box is pushed outwards by a factor of 2^-23. As a lower bound
  // 0.1 first becomes about 0.1000000015, which is too high, and then about 0.0999999866; as an
  // upper bound the first result stands. For negative values the factors swap, since moving down
  // means growing in magnitude.
  if (bound == Bound::Lower && f > x) f = nearest_float(x * (x >= 0 ? kDown : kUp));
  if (bound == Bound::Upper && f < x) f = nearest_float(x * (x >= 0 ? kUp : kDown));
  return f;
}

std::vector<double> union_box(const std::vector<RTreeEntry>& entries) {
  if (entries.empty()) return {};
  std::vector<double> box = entries[0].corners;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const std::vector<double>& c = entries[i].corners;
    const std::size_t pairs = std::min(box.size(), c.size()) / 2;
    for (std::size_t k = 0; k < pairs; ++k) {
      // A NaN corner gives way to the first number found and never replaces one. Otherwise the
      // wider bound wins: 1 to 4 joined with 2 to 6 gives 1 to 6.
      if (c[2 * k] < box[2 * k] || std::isnan(box[2 * k])) {
        if (!std::isnan(c[2 * k])) box[2 * k] = c[2 * k];
      }
      if (c[2 * k + 1] > box[2 * k + 1] || std::isnan(box[2 * k + 1])) {
        if (!std::isnan(c[2 * k + 1])) box[2 * k + 1] = c[2 * k + 1];
      }
    }
  }
  return box;
}

}  // namespace qv::rtree
