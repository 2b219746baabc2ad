/*
 * Evaluates SQL text and blob functions on a slice of argument values. A typical body fetches its
 * arguments by index, settles missing and NULL ones, takes bytes through eval::text_bytes, and
 * answers with a local buffer or a span of the input. Spans only view bytes, so the object they
 * came from has to outlive them. Some functions form pairs that must change together:
 * replaced_size with replace, unistr_quote with decode_unistr, sqlar_compress with
 * sqlar_uncompress. No state is kept between calls; the random seed and the size limits arrive as
 * parameters.
 */
#include "scalar/text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/deflate.h"
#include "scalar/eval.h"
#include "scalar/numeric_fns.h"
#include "scalar/pattern.h"
#include "scalar/regexp.h"
#include "value/cast.h"
#include "value/encoding.h"
#include "value/numeric.h"

namespace qv::text {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";


// Tests the top two bits for 10: 0xA9 & 0xC0 is 0x80, a continuation byte, while 0xC3 & 0xC0 is
// 0xC0, a lead byte.
bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The bytes before the first NUL, or with `wide` before the first pair of
// zero bytes at an even offset.
ByteSpan to_nul(ByteSpan bytes, bool wide) {
  if (bytes.empty()) return bytes;  // an empty text may have no bytes to point at
  if (!wide) {
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(bytes.data(), 0, bytes.size()));
    return nul == nullptr ? bytes : bytes.first(static_cast<std::size_t>(nul - bytes.data()));
  }
  // Steps by whole 16-bit units, so zeros from two neighbouring units do not end the text: 41 00
  // 00 01 has zeros at offsets 1 and 2 and is kept whole. The bound i + 1 leaves an odd last byte
  // unread.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    if (bytes[i] == 0 && bytes[i + 1] == 0) return bytes.first(i);
  }
  return bytes;
}

// Character boundaries: a character starts at every byte outside 0x80-0xBF
// (and at position 0) and takes the continuation bytes after it. The list
// holds each start and, last, the end of the bytes.
std::vector<std::size_t> character_bounds(ByteSpan bytes) {
  // The bytes 61 C3 A9 give {0, 1, 3}, which is two characters. Empty input gives {0}, so the list
  // always has at least one entry.
  std::vector<std::size_t> bounds;
  bounds.reserve(bytes.size() + 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Position 0 counts even when it holds a stray continuation byte, so no byte falls outside the
    // characters.
    if (i == 0 || !is_continuation(bytes[i])) bounds.push_back(i);
  }
  bounds.push_back(bytes.size());
  return bounds;
}

// The byte offset `count` characters after the character start `from`,
// stopping at the end of the bytes.
std::size_t skip_characters(ByteSpan bytes, std::size_t from, std::int64_t count) {
  // A count of zero or less returns `from`, and a huge count simply ends at the end of the bytes.
  // Over 61 C3 A9 62, one character from offset 1 leads to offset 3.
  std::size_t i = from;
  for (; count > 0 && i < bytes.size(); --count) {
    ++i;
    while (i < bytes.size() && is_continuation(bytes[i])) ++i;
  }
  return i;
}

// As skip_characters over the bytes cut at their first NUL, without looking
// past the characters skipped (a NUL is never a continuation byte, so it
// starts a character).
std::size_t skip_characters_before_nul(ByteSpan bytes, std::size_t from, std::int64_t count) {
  // The walk halts on the NUL itself and returns its offset. A second walk that begins there moves
  // no further, which gives substr an empty range for a start at or past the NUL.
  std::size_t i = from;
  for (; count > 0 && i < bytes.size() && bytes[i] != 0; --count) {
    ++i;
    while (i < bytes.size() && is_continuation(bytes[i])) ++i;
  }
  return i;
}

// Counts by the same rule as character_bounds but allocates no list. The two have to agree on what
// starts a character.
std::size_t characters_in(ByteSpan bytes) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 0 || !is_continuation(bytes[i])) ++n;
  }
  return n;
}

void append(ByteVec& out, ByteSpan bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void append(ByteVec& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void append_hex(ByteVec& out, ByteSpan bytes) {
  for (std::uint8_t b : bytes) {
    // The high half of the byte goes first: 0x4F becomes '4', then 'F'.
    out.push_back(static_cast<std::uint8_t>(kHexDigits[b >> 4]));
    out.push_back(static_cast<std::uint8_t>(kHexDigits[b & 15]));
  }
}

// Gives -1 for a byte that is no hex digit, so callers have to test the sign before they combine
// digits.
int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of an argument cut at its NUL (for trim's set and substr's subject).
struct Characters {
  // Holds the storage that `bytes` may point into, so it has to live as long as a span obtained
  // from at() is used.
  encoding::CowBytes owner;
  ByteSpan bytes;
  std::vector<std::size_t> bounds;
  std::size_t count() const { return bounds.size() - 1; }
  // Needs i below count(). The extra last bound makes bounds[i + 1] valid for the final character
  // as well.
  ByteSpan at(std::size_t i) const { return bytes.subspan(bounds[i], bounds[i + 1] - bounds[i]); }
};

// `cut` decides whether the text ends at its NUL: trim cuts its set but passes its subject whole.
// `wide_nul` matters only when `cut` is set.
Characters characters_of(const Value& v, bool cut, bool wide_nul) {
  encoding::CowBytes owner = eval::text_bytes(v);
  ByteSpan bytes = owner.span();
  if (cut) bytes = to_nul(bytes, wide_nul);
  std::vector<std::size_t> bounds = character_bounds(bytes);
  // The span was taken before the owner is moved, so moving a CowBytes has to leave its bytes at
  // the same address.
  return Characters{std::move(owner), bytes, std::move(bounds)};
}

Value text_result(const ByteVec& bytes) { return eval::make_text(ByteSpan(bytes)); }

}  // namespace

Value char_of(Args args) {
  ByteVec out;
  for (const Value& v : args) {
    const std::int64_t c = cast::integer_value(v);
    // Numbers outside the Unicode range, such as -1 or 0x110000, become the replacement character
    // instead of failing the call. The range test also keeps the narrowing to 32 bits exact.
    encoding::push_utf8(out, (c < 0 || c > 0x10FFFF) ? encoding::kReplacement : static_cast<std::uint32_t>(c));
  }
  return text_result(out);
}

Value concat(Args args) {
  ByteVec out;
  for (const Value& v : args) {
    // A NULL argument adds nothing, so a call with only NULL arguments gives empty text, not NULL.
    if (!v.is_null()) append(out, eval::text_bytes(v).span());
  }
  return text_result(out);
}

Value concat_ws(Args args) {
  const Value* sep = eval::argument(args, 0);
  // Only a NULL separator makes the whole result NULL; NULL among the values to join is skipped
  // further down.
  if (eval::absent_or_null(sep)) return Value::null();
  const encoding::CowBytes separator = eval::text_bytes(*sep);
  ByteVec out;
  // Records whether a value has been joined yet, which the index cannot tell once NULLs are
  // skipped: ('-', NULL, 'a', NULL, 'b') gives a-b. An empty text does count as a value, so ('-',
  // '', 'a') gives -a.
  bool first = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].is_null()) continue;
    if (!first) append(out, separator.span());
    first = false;
    append(out, eval::text_bytes(args[i]).span());
  }
  return text_result(out);
}

Value hex(Args args) {
  const Value* x = eval::argument(args, 0);
  ByteVec out;
  // Only a missing argument is handled here, and it gives empty text. A NULL goes through
  // text_bytes like other values.
  if (x != nullptr) append_hex(out, eval::text_bytes(*x).span());
  return text_result(out);
}

Value unhex(Args args) {
  const Value* x = eval::argument(args, 0);
  if (eval::absent_or_null(x)) return Value::null();
  const Value* y = eval::argument(args, 1);
  bool ignore[256] = {};
  if (!eval::absent_or_null(y)) {
    for (std::uint8_t b : eval::text_bytes(*y).span()) ignore[b] = true;
  }
  const encoding::CowBytes input = eval::text_bytes(*x);
  ByteVec digits;
  digits.reserve(input.size());
  for (std::uint8_t b : input.span()) {
    if (!ignore[b]) digits.push_back(b);
  }
  // Bytes are built from pairs, so an odd digit has no partner and the call gives NULL. This check
  // also makes digits[i + 1] valid in the loop below.
  if (digits.size() % 2 != 0) return Value::null();
  ByteVec out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hex_value(digits[i]);
    const int lo = hex_value(digits[i + 1]);
    // One bad digit rejects the whole input, and the bytes decoded so far are dropped. For the
    // good pair "4F" the next line computes 4 * 16 + 15 = 79.
    if (hi < 0 || lo < 0) return Value::null();
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return eval::make_blob(out);
}

Value instr(Args args) {
  const Value* x = eval::argument(args, 0);
  const Value* y = eval::argument(args, 1);
  if (eval::absent_or_null(x) || eval::absent_or_null(y)) return Value::null();
  const encoding::CowBytes hay = eval::text_bytes(*x);
  const encoding::CowBytes needle = eval::text_bytes(*y);
  const ByteSpan h = hay.span();
  const ByteSpan n = needle.span();
  // An empty needle is found at position 1, even in an empty subject.
  if (n.empty()) return Value::integer(1);
  // Only two blobs are searched by byte; a blob paired with text goes to the character search.
  // Finding 62 in C3 A9 62 gives 3 for blobs but 2 for text.
  if (x->is_blob() && y->is_blob()) {
    const auto found = std::search(h.begin(), h.end(), n.begin(), n.end());
    if (found == h.end()) return Value::integer(0);
    return Value::integer(static_cast<std::int64_t>(found - h.begin()) + 1);
  }
  // Text is searched one character at a time: a match starts at the first
  // byte or at a byte that is no UTF-8 continuation byte, and the position
  // counts the characters stepped over.
  std::int64_t position = 1;
  // The bound keeps std::equal inside the subject. Each round moves `at` by one character's bytes
  // and `position` by one.
  for (std::size_t at = 0; at + n.size() <= h.size(); ++position) {
    if (std::equal(n.begin(), n.end(), h.begin() + static_cast<std::ptrdiff_t>(at))) return Value::integer(position);
    // Moves at least one byte before testing, so the loop advances even when `at` already stands
    // on a continuation byte.
    do ++at;
    while (at < h.size() && (h[at] & 0xC0) == 0x80);
  }
  return Value::integer(0);
}

Value length(Args args) {
  const Value* x = eval::argument(args, 0);
  if (eval::absent_or_null(x)) return Value::null();
  switch (x->storage_class()) {
    case StorageClass::Blob: return Value::integer(static_cast<std::int64_t>(x->span().size()));
    case StorageClass::Text: {
      const TextEncoding enc = x->text_encoding();
      // Text is counted in its stored encoding without conversion, and characters after the first
      // NUL do not count. Encodings other than UTF-8 use two-byte units, hence the wide search.
      const ByteSpan stored = to_nul(x->span(), enc != TextEncoding::Utf8);
      return Value::integer(static_cast<std::int64_t>(numeric::character_count(stored, enc)));
    }
    // Numbers are measured by their text form, so -12 has length 3.
    default: return Value::integer(static_cast<std::int64_t>(eval::text_bytes(*x).size()));
  }
}

Value octet_length(Args args) {
  const Value* x = eval::argument(args, 0);
  if (eval::absent_or_null(x)) return Value::null();
  // Reports the stored size with no NUL cut and no conversion, so 'ab' held as UTF-16 gives 4
  // where length gives 2.
  if (x->has_bytes()) return Value::integer(static_cast<std::int64_t>(x->span().size()));
  return Value::integer(static_cast<std::int64_t>(eval::text_bytes(*x).size()));
}

Value change_case(Args args, bool upper) {
  const Value* x = eval::argument(args, 0);
  if (eval::absent_or_null(x)) return Value::null();
  // The bytes are changed in place and the size stays the same. Bytes from 0x80 up match neither
  // range below, so multi-byte characters pass through intact.
  ByteVec out = eval::text_bytes(*x).into_vec();
  for (std::uint8_t& b : out) {
    if (upper && b >= 'a' && b <= 'z') b = static_cast<std::uint8_t>(b - 32);
    if (!upper && b >= 'A' && b <= 'Z') b = static_cast<std::uint8_t>(b + 32);
  }
  return text_result(out);
}

Value trim(Args args, bool left, bool right, bool wide_nul) {
  const Value* x = eval::argument(args, 0);
  if (eval::absent_or_null(x)) return Value::null();
  // A NULL set makes the result NULL, while a missing set means a single space.
  if (args.size() >= 2 && args[1].is_null()) return Value::null();
  static constexpr std::uint8_t kSpace[] = {' '};
  // The default set is built by hand as one character with bounds 0 and 1. The borrowed array is
  // static, so it outlives the call.
  Characters set{encoding::CowBytes::borrowed(ByteSpan(kSpace)), ByteSpan(kSpace), {0, 1}};
  if (args.size() >= 2) set = characters_of(args[1], true, wide_nul);
  const Characters subject = characters_of(*x, false, false);
  // Compares whole characters, not bytes: with C3 A9 in the set, a character that merely ends in
  // A9 is left alone.
  const auto in_set = [&](ByteSpan c) {
    for (std::size_t i = 0; i < set.count(); ++i) {
      const ByteSpan s = set.at(i);
      if (s.size() == c.size() && std::equal(s.begin(), s.end(), c.begin())) return true;
    }
    return false;
  };
  // `first` and `last` are character indexes of the kept range. Trimming 'xxaxx' by 'x' on both
  // sides leaves first = 2 and last = 3. If everything is trimmed they meet, and the result is
  // empty text.
  std::size_t first = 0;
  std::size_t last = subject.count();
  if (set.count() > 0) {
    if (left) {
      while (first < last && in_set(subject.at(first))) ++first;
    }
    if (right) {
      while (last > first && in_set(subject.at(last - 1))) --last;
    }
  }
  // bounds has one more entry than there are characters, so bounds[last] is valid even when
  // nothing was trimmed from the right.
  const ByteSpan kept = subject.bytes.subspan(subject.bounds[first], subject.bounds[last] - subject.bounds[first]);
  return eval::make_text(kept);
}

Value quote(Args args) {
  const Value* x = eval::argument(args, 0);
  ByteVec out;
  if (x == nullptr || x->is_null()) {
    append(out, "NULL");
  } else if (x->is_integer()) {
    append(out, numeric::integer_to_text(x->as_integer()));
  } else if (x->is_real()) {
    const double r = x->as_real();
    if (std::isnan(r)) {
      // A NaN is no value SQLite holds: it reads as NULL.
      append(out, "NULL");
    } else if (std::isinf(r)) {
      // SQL has no literal for infinity, so a number too large for a double is written, which
      // reads back as infinity.
      append(out, r > 0 ? "9.0e+999" : "-9.0e+999");
    } else {
      append(out, numeric::real_to_text(r));
    }
  } else if (x->is_text()) {
    const encoding::CowBytes bytes = eval::text_bytes(*x);
    out.push_back('\'');
    // Quoted text ends at its first NUL. Inner quotes are doubled, so it's becomes 'it''s'.
    for (std::uint8_t b : to_nul(bytes.span(), false)) {
      out.push_back(b);
      if (b == '\'') out.push_back('\'');
    }
    out.push_back('\'');
  } else {
    append(out, "X'");
    // Blobs are written in full, zero bytes included.
    append_hex(out, x->span());
    out.push_back('\'');
  }
  return text_result(out);
}

std::optional<ByteVec> decode_unistr(ByteSpan text) {
  ByteVec out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t b = text[i];
    if (b != '\\') {
      out.push_back(b);
      ++i;
      continue;
    }
    // A backslash as the last byte starts no escape, so the whole text is rejected.
    if (i + 1 >= text.size()) return std::nullopt;
    const std::uint8_t next = text[i + 1];
    if (next == '"' || next == '\'' || next == '\\') {
      out.push_back(next);
      i += 2;
      continue;
    }
    std::size_t digits = 0;
    if (next == 'u') digits = 4;
    if (next == 'U') digits = 8;
    if (digits == 0 || i + 2 + digits > text.size()) return std::nullopt;
    std::uint64_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int d = hex_value(text[i + 2 + k]);
      if (d < 0) return std::nullopt;
      cp = cp * 16 + static_cast<std::uint64_t>(d);
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    encoding::push_utf8(out, static_cast<std::uint32_t>(cp));
    i += 2 + digits;
  }
  return out;
}

Value unistr(Args args) {
  const Value* x = eval::argument(args, 0);
  if (x == nullptr) return Value::null();
  // Values that are not text come back unchanged, NULL included.
  if (!x->is_text()) return *x;
  const encoding::CowBytes bytes = eval::text_bytes(*x);
  const std::optional<ByteVec> decoded = decode_unistr(bytes.span());
  if (!decoded) return Value::null();
  return text_result(*decoded);
}

Value unistr_quote(Args args) {
  const Value* x = eval::argument(args, 0);
  if (x == nullptr || !x->is_text()) return quote(args);
  const encoding::CowBytes bytes = eval::text_bytes(*x);
  const ByteSpan s = bytes.span();
  // Without a byte below 0x20 a plain literal is enough, and a backslash there needs no escape
  // because unistr will not read it.
  if (std::none_of(s.begin(), s.end(), [](std::uint8_t b) { return b < 0x20; })) return quote(args);
  static constexpr char kLowerHex[] = "0123456789abcdef";
  ByteVec out;
  append(out, "unistr('");
  for (std::uint8_t b : s) {
    if (b == '\'') {
      append(out, "''");
    } else if (b == '\\') {
      // Doubled because decode_unistr would otherwise take a single backslash as the start of an
      // escape.
      append(out, "\\\\");
    } else if (b < 0x20) {
      append(out, "\\u00");
      out.push_back(static_cast<std::uint8_t>(kLowerHex[b >> 4]));
      out.push_back(static_cast<std::uint8_t>(kLowerHex[b & 15]));
    } else {
      out.push_back(b);
    }
  }
  append(out, "')");
  return text_result(out);
}

std::optional<std::uint64_t> replaced_size(Args args) {
  if (args.size() < 3 || args[0].is_null() || args[1].is_null() || args[2].is_null()) return std::nullopt;
  const encoding::CowBytes subject = eval::text_bytes(args[0]);
  const encoding::CowBytes find = eval::text_bytes(args[1]);
  const ByteSpan x = subject.span();
  const ByteSpan y = find.span();
  // The caller cannot tell from an empty answer whether replace gives NULL or its unchanged
  // subject.
  if (y.empty() || y[0] == 0) return std::nullopt;
  const std::uint64_t with = eval::text_bytes(args[2]).span().size();
  std::uint64_t size = 0;
  std::size_t i = 0;
  // Has to match in the same way as the loop in replace, or the size will not fit the result. For
  // 'aXbX' with 'X' replaced by 'yy' it adds 1 + 2 + 1 + 2 = 6.
  while (i < x.size()) {
    if (x.size() - i >= y.size() && x[i] == y[0] && std::equal(y.begin(), y.end(), x.begin() + i)) {
      size += with;
      i += y.size();
    } else {
      ++size;
      ++i;
    }
  }
  return size;
}

Value replace(Args args) {
  if (args.size() < 3 || args[0].is_null() || args[1].is_null()) return Value::null();
  const encoding::CowBytes subject = eval::text_bytes(args[0]);
  const encoding::CowBytes find = eval::text_bytes(args[1]);
  const ByteSpan x = subject.span();
  const ByteSpan y = find.span();
  // Tested before the replacement is checked for NULL, so an empty search text returns the subject
  // even when the third argument is NULL.
  if (y.empty() || y[0] == 0) return eval::make_text(x);
  if (args[2].is_null()) return Value::null();
  const encoding::CowBytes with = eval::text_bytes(args[2]);
  ByteVec out;
  out.reserve(x.size());
  std::size_t i = 0;
  while (i < x.size()) {
    // The size test has to come first, since it keeps std::equal from reading past the subject.
    // Comparing the first byte merely avoids most full comparisons.
    if (x.size() - i >= y.size() && x[i] == y[0] && std::equal(y.begin(), y.end(), x.begin() + i)) {
      append(out, with.span());
      // Skips the whole match, so matches do not overlap and inserted text is not searched again:
      // 'aaa' with 'aa' replaced by 'a' gives 'aa'.
      i += y.size();
    } else {
      out.push_back(x[i]);
      ++i;
    }
  }
  return text_result(out);
}

Value substr(Args args, bool wide_nul) {
  const Value* x = eval::argument(args, 0);
  const Value* y = eval::argument(args, 1);
  const Value* z = eval::argument(args, 2);
  if (eval::absent_or_null(x) || eval::absent_or_null(y) || (z != nullptr && z->is_null())) return Value::null();
  const bool is_blob = x->is_blob();
  if (is_blob && x->span().empty()) return Value::null();

  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  auto integer_of = [](const Value& v) { return v.is_integer() ? v.as_integer() : cast::integer_value(v); };
  std::int64_t p1 = integer_of(*y);
  // A missing length is the largest integer, meaning up to the end. Later steps must avoid adding
  // to it.
  std::int64_t p2 = z != nullptr ? integer_of(*z) : kMax;
  // A text's characters are counted only when a start from the end needs
  // them; otherwise they are walked only as far as the result reaches.
  const bool utf8 = x->is_text() && x->text_encoding() == TextEncoding::Utf8;
  // UTF-8 text is viewed in place without a copy. A blob leaves this owner empty, because the blob
  // branches read x->span() directly.
  const encoding::CowBytes owner = is_blob || utf8 ? encoding::CowBytes::borrowed(utf8 ? x->span() : ByteSpan())
                                                   : eval::text_bytes(*x);
  // A start from the front walks the UTF-8 bytes only as far as the result
  // reaches, stopping at a NUL there; otherwise the text is cut at its NUL first.
  const bool walk_to_nul = !is_blob && !wide_nul && p1 >= 0;
  const ByteSpan text = is_blob || walk_to_nul ? owner.span() : to_nul(owner.span(), wide_nul);
  std::optional<std::int64_t> n;
  if (is_blob) {
    n = static_cast<std::int64_t>(x->span().size());
  } else if (p1 < 0) {
    n = static_cast<std::int64_t>(characters_in(text));
  }
  // A negative start counts from the end: for 'hello', -3 becomes 2, the first 'l'. If it still
  // lies before the text, the length loses that part: 'abc' from -5 for 3 gives p1 = -2, so p2 = 1
  // and the result is 'a'.
  if (p1 < 0) {
    p1 += *n;
    if (p1 < 0) {
      p2 = p2 < 0 ? 0 : p2 + p1;
      p1 = 0;
    }
  } else if (p1 > 0) {
    p1 -= 1;
  } else if (p2 > 0) {
    // Start 0 is the place before the first character and uses up one of the length, so 'abc' from
    // 0 for 2 gives 'a'.
    p2 -= 1;
  }
  if (p2 < 0) {
    // A negative length takes the characters before the start: 'hello' from 4 for -2 has p1 = 3,
    // moves back to 1 and gives 'el'. The smallest integer has no positive counterpart, so the
    // largest stands in for it. The minimum with p1 keeps the start from going below 0.
    const std::int64_t back = p2 == kMin ? kMax : -p2;
    const std::int64_t len = std::min(back, p1);
    p1 -= len;
    p2 = len;
  }
  if (is_blob) {
    const std::int64_t start = std::min(p1, *n);
    // Compares with the space left rather than computing start + p2 first, which would overflow
    // when p2 is the largest integer.
    const std::int64_t end = p2 > *n - start ? *n : start + p2;
    return eval::make_blob(x->span().subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  if (walk_to_nul) {
    const std::size_t from = skip_characters_before_nul(text, 0, p1);
    const std::size_t to = skip_characters_before_nul(text, from, p2);
    return eval::make_text(text.subspan(from, to - from));
  }
  // Reached by text already cut at its NUL above, so the plain walk is enough here.
  const std::size_t from = skip_characters(text, 0, p1);
  const std::size_t to = skip_characters(text, from, p2);
  return eval::make_text(text.subspan(from, to - from));
}

Value unicode(Args args) {
  const Value* x = eval::argument(args, 0);
  if (eval::absent_or_null(x)) return Value::null();
  const encoding::CowBytes bytes = eval::text_bytes(*x);
  // Text that is empty or begins with a NUL has no first character, which gives NULL rather than
  // 0.
  if (bytes.size() == 0 || bytes.span()[0] == 0) return Value::null();
  const std::optional<encoding::CodePoint> cp = encoding::read_utf8_sqlite(bytes.span());
  if (!cp) return Value::null();
  return Value::integer(cp->value);
}

Value sized_blob(Args args, bool random, std::uint64_t random_seed, std::int64_t max_length) {
  const std::int64_t limit = max_length > 0 ? max_length : kDefaultBlobLimit;
  const Value* n = eval::argument(args, 0);
  std::int64_t size = 0;
  if (random) {
    // randomblob yields at least one byte: a missing, zero or negative size gives 1. zeroblob
    // instead clamps such sizes to 0.
    size = 1;
    if (n != nullptr) {
      const std::int64_t asked = cast::integer_value(*n);
      if (asked > 0) size = std::min(asked, limit);
    }
  } else {
    size = n == nullptr ? 0 : std::clamp<std::int64_t>(cast::integer_value(*n), 0, limit);
  }
  ByteVec out(static_cast<std::size_t>(size), 0);
  if (random) {
    // The output depends only on the seed, so equal seeds repeat the same bytes and a shorter blob
    // is a prefix of a longer one.
    std::uint64_t z = random_seed;
    for (std::size_t at = 0; at < out.size(); at += 8) {
      z = numeric_fns::mix(z + numeric_fns::kGoldenGamma);
      // Spreads one 64-bit word over eight bytes, lowest first. The second test stops at the end
      // of the blob: for 10 bytes the second word supplies only two.
      for (std::size_t k = 0; k < 8 && at + k < out.size(); ++k) out[at + k] = static_cast<std::uint8_t>(z >> (8 * k));
    }
  }
  return eval::make_blob(out);
}

Value sqlar_compress(Args args) {
  const Value* x = eval::argument(args, 0);
  if (x == nullptr) return Value::null();
  if (!x->is_blob()) return *x;
  const std::vector<std::uint8_t> packed = deflate::zlib_compress(x->span());
  // The packed form is kept only when strictly smaller. A stored blob as long as the original is
  // therefore known to be unpacked, which sqlar_uncompress relies on.
  if (packed.size() < x->span().size()) return eval::make_blob(packed);
  return *x;
}

Value sqlar_uncompress(Args args, std::int64_t max_length) {
  const Value* x = eval::argument(args, 0);
  if (x == nullptr) return Value::null();
  const Value* sz = eval::argument(args, 1);
  // A size equal to the blob's own length marks data stored without compression. That and unusable
  // sizes return the first argument as it is.
  if (!x->is_blob() || sz == nullptr || !sz->is_integer() || sz->as_integer() <= 0 ||
      sz->as_integer() == static_cast<std::int64_t>(x->span().size())) {
    return *x;
  }
  // The stored size bounds the output, as does the length limit.
  const std::int64_t limit = std::min(sz->as_integer(), max_length > 0 ? max_length : kDefaultBlobLimit);
  const Result<std::vector<std::uint8_t>> unpacked =
      deflate::zlib_decompress(x->span(), static_cast<std::size_t>(limit));
  if (!unpacked) return Value::null();
  return eval::make_blob(*unpacked);
}

Value glob(Args args) {
  const Value* p = eval::argument(args, 0);
  const Value* x = eval::argument(args, 1);
  // The pattern is the first argument and the subject the second, since SQL turns X GLOB P into
  // glob(P, X).
  if (eval::absent_or_null(p) || eval::absent_or_null(x)) return Value::null();
  const encoding::CowBytes pat = eval::text_bytes(*p);
  const encoding::CowBytes subject = eval::text_bytes(*x);
  return Value::integer(pattern::glob(pat.span(), subject.span()) ? 1 : 0);
}

Value like(Args args, bool case_sensitive) {
  const Value* p = eval::argument(args, 0);
  const Value* x = eval::argument(args, 1);
  const Value* e = eval::argument(args, 2);
  if (eval::absent_or_null(p) || eval::absent_or_null(x) || (e != nullptr && e->is_null())) return Value::null();
  const encoding::CowBytes pat = eval::text_bytes(*p);
  const encoding::CowBytes subject = eval::text_bytes(*x);
  // Declared outside the branch so the escape's bytes outlive the span that the matcher reads.
  // With no third argument the span stays unset.
  std::optional<encoding::CowBytes> escape;
  std::optional<ByteSpan> escape_span;
  if (e != nullptr) {
    escape.emplace(eval::text_bytes(*e));
    escape_span = escape->span();
  }
  // The matcher's last parameter asks for case folding, the opposite of case_sensitive, hence the
  // negation.
  return Value::integer(pattern::like_folding(pat.span(), subject.span(), escape_span, !case_sensitive) ? 1 : 0);
}

Value regexp(Args args) {
  const Value* p = eval::argument(args, 0);
  const Value* x = eval::argument(args, 1);
  if (eval::absent_or_null(p) || eval::absent_or_null(x)) return Value::null();
  // The pattern is compiled again on each call, before the subject's bytes are fetched.
  const auto compiled = regexp::Regexp::compile(eval::text_bytes(*p).span());
  if (!compiled) return Value::null();
  return Value::integer(compiled->matches(eval::text_bytes(*x).span()) ? 1 : 0);
}

}  // namespace qv::text
