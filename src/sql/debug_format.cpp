/*
 * Turns plain values into debug text and writes it to a DebugFormatter. A number is formatted into
 * a stack buffer and handed over in one write, while character text goes out as runs of unescaped
 * characters with the escapes between them. The code values end in debug_render_code, which writes
 * a name, or the number when the name is empty. A refused write ends the rendering and its failure
 * is returned to the caller.
 */
#include "sql/debug_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "value/encoding.h"

namespace qv::sql {
namespace {

// The code point at text[at] and its length; a byte that does not begin a
// valid sequence gives length 0.
std::pair<std::uint32_t, std::size_t> decode_utf8(std::string_view text, std::size_t at) {
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // The result is dereferenced unchecked, so `at` must lie inside the text; the loop in
  // debug_render keeps it below text.size().
  const encoding::CodePoint cp = *encoding::next_utf8(bytes, at);
  // The reader gives the replacement character for a broken sequence; only
  // its own three bytes are the character itself.
  if (cp.value == encoding::kReplacement && text.substr(at, 3) != "\xEF\xBF\xBD") return {0, 0};
  // Length, not value, tells success from failure: a NUL character also has value 0, but its
  // length is 1.
  return {cp.value, cp.length};
}

// The escape of a character that is not written as itself, or "" for one that is.
// C0 and C1 controls and DEL count as not printable.
std::string escape_of(std::uint32_t cp) {
  switch (cp) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '\n': return "\\n";
    case 0: return "\\0";
    default: break;
  }
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
    return buffer;
  }
  return {};
}

}  // namespace

Result<void> debug_render_integer(std::int64_t value, DebugFormatter& f) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room. It writes no terminator, hence the length taken from `end`.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return f.write(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

Result<void> debug_render_unsigned(std::uint64_t value, DebugFormatter& f) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return f.write(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

std::string debug_double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  const double magnitude = std::fabs(value);
  // Zero is tested separately because it is below 1e-4 and would otherwise come out as 0e0. The
  // signed value is formatted, not the magnitude, so -0.0 keeps its sign.
  if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
    std::string text(buffer, end);
    // The shortest fixed form of a whole number has no point: 100 becomes 100.0.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // Shortest scientific form, "2.5e-05", then the exponent without its sign
  // when positive and without leading zeros: "2.5e-5", "1e16".
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string_view raw(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = raw.find('e');
  // For 1e16 the raw text is 1e+16: this takes "1e", the plus is dropped and "16" is appended.
  std::string text(raw.substr(0, e + 1));
  std::string_view exponent = raw.substr(e + 1);
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    if (exponent.front() == '-') text += '-';
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  text += exponent;
  return text;
}

Result<void> debug_render(double value, DebugFormatter& f) { return f.write(debug_double_text(value)); }

Result<void> debug_render(const std::string& bytes, DebugFormatter& f) {
  DebugList out(f);
  // The step through unsigned char keeps byte 0xFF at 255 where char is signed.
  for (char c : bytes) out.entry(static_cast<unsigned>(static_cast<unsigned char>(c)));
  return out.finish();
}

Result<void> debug_render(std::string_view text, DebugFormatter& f) {
  QV_TRY_VOID(f.write("\""));
  std::size_t plain = 0;  // start of the run of characters written as themselves
  std::size_t at = 0;
  while (at < text.size()) {
    const auto [cp, length] = decode_utf8(text, at);
    // A byte outside any valid sequence shows as the replacement character.
    const std::string escape = length == 0 ? std::string("\\u{fffd}") : escape_of(cp);
    if (escape.empty()) {
      at += length;
      continue;
    }
    // Flushes the pending run, which is empty when two escapes are adjacent. For a, tab, b the
    // writes are the quote, a, \t, b and the quote.
    QV_TRY_VOID(f.write(text.substr(plain, at - plain)));
    QV_TRY_VOID(f.write(escape));
    at += length == 0 ? 1 : length;
    plain = at;
  }
  QV_TRY_VOID(f.write(text.substr(plain)));
  return f.write("\"");
}

Result<void> debug_render_code(std::string_view name, std::uint64_t code, DebugFormatter& f) {
  if (name.empty()) return debug_render_unsigned(code, f);
  return f.write(name);
}

Result<void> debug_render(Affinity affinity, DebugFormatter& f) {
  return debug_render_code(affinity_name(affinity), static_cast<std::uint64_t>(affinity), f);
}

Result<void> debug_render(Collation collation, DebugFormatter& f) {
  // The variant name alone would not tell two custom collations apart, so the id is written with
  // it.
  if (collation.tag() == Collation::Custom) return DebugTuple(f, "Custom").entry(collation.id()).finish();
  return debug_render_code(collation.variant_name(), collation.tag(), f);
}

// The number matters only when unary_op_name gives an empty name; the overloads below work the
// same way.
Result<void> debug_render(UnaryOp op, DebugFormatter& f) {
  return debug_render_code(unary_op_name(op), static_cast<std::uint64_t>(op), f);
}
Result<void> debug_render(BinaryOp op, DebugFormatter& f) {
  return debug_render_code(binary_op_name(op), static_cast<std::uint64_t>(op), f);
}
Result<void> debug_render(ScalarFunction function, DebugFormatter& f) {
  return debug_render_code(scalar_function_name(function), static_cast<std::uint64_t>(function), f);
}
Result<void> debug_render(JsonFunction function, DebugFormatter& f) {
  return debug_render_code(json_function_name(function), static_cast<std::uint64_t>(function), f);
}
Result<void> debug_render(MathFunction function, DebugFormatter& f) {
  return debug_render_code(math_function_name(function), static_cast<std::uint64_t>(function), f);
}
Result<void> debug_render(DateTimeFunction function, DebugFormatter& f) {
  return debug_render_code(datetime_function_name(function), static_cast<std::uint64_t>(function), f);
}
Result<void> debug_render(AggregateFunction function, DebugFormatter& f) {
  return debug_render_code(aggregate_function_name(function), static_cast<std::uint64_t>(function), f);
}
Result<void> debug_render(WindowFunction function, DebugFormatter& f) {
  return debug_render_code(window_function_name(function), static_cast<std::uint64_t>(function), f);
}

}  // namespace qv::sql
