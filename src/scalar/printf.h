#pragma once
// The SQL printf() and format() functions: a format text in SQLite's printf
// dialect, filled from the remaining arguments, gives one TEXT value. Also the
// widest field a format asks for (checked by the caller against the length
// limit before formatting), the compact g rendering of a double, and the text
// form of an argument. Everything here is a pure function of its arguments;
// allocation failures throw std::bad_alloc.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "value/encoding.h"
#include "value/value.h"

namespace qv::printf {

// One parsed conversion, from the byte after '%' to the conversion letter.
struct ConversionSpec {
  std::optional<std::uint32_t> precision;
  std::uint64_t width = 0;
  bool left_justify = false;  // '-'
  bool plus_sign = false;     // '+'
  bool space_sign = false;    // ' '
  bool zero_fill = false;     // '0'
  bool alternate = false;     // '#'
  bool thousands = false;     // ','
  bool bang = false;          // '!'
  bool width_from_argument = false;
  bool precision_from_argument = false;
  char conversion = 0;  // one of "diuxXopcsrzqQwfeEgGn%"
  std::size_t end = 0;  // position just after the conversion letter
};

// Parses the conversion that starts at `position` (just after a '%'); none
// when it is malformed or the format ends before its conversion letter.
std::optional<ConversionSpec> parse_conversion(ByteSpan pattern, std::size_t position);
// The same into `spec`; false when malformed (`spec` then holds no conversion to use).
bool parse_conversion_into(ByteSpan pattern, std::size_t position, ConversionSpec& spec);

// printf(format, ...): NULL for no argument, a NULL format or a malformed conversion.
Value format(std::span<const Value> args);

// The largest field width or growing precision the format asks for; none when
// there is no argument, the format is NULL or the largest request is 0.
std::optional<std::uint64_t> widest_request(std::span<const Value> args);

// The sum over the format's conversions of the field width or growing
// precision each asks for: a length the result reaches at least. None as
// for widest_request.
std::optional<std::uint64_t> total_request(std::span<const Value> args);

// A double as "%g" renders it (precision 6, no flags).
std::string general(double value);

// The text form of an argument (nullptr: absent): empty for NULL, the SQL text
// of a number, UTF-8 bytes of a text and the bytes of a blob, cut before the
// first NUL byte.
encoding::CowBytes rendered_text(const Value* value);

// The digits of d, i, u and r with precision, sign and thousands separators.
std::string render_decimal(const ConversionSpec& spec, std::int64_t value);
// The digits of x, X, p and o with precision and the alternate-form prefix.
std::string render_radix(const ConversionSpec& spec, std::uint64_t value);
// f, e, E, g and G.
std::string render_float(const ConversionSpec& spec, double value);
// The same text appended to `out`.
void render_float_into(const ConversionSpec& spec, double value, std::string& out);

}  // namespace qv::printf
