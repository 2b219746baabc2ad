// The JSON writer of result rows.
#include <charconv>
#include <cmath>

#include "base/json.h"
#include "driver/wire.h"

namespace qv::driver::wire {
namespace {

// Builds the JSON text of a whole result by appending to one string, with no tree of values in
// between. rows_to_json writes the frame and hands each cell to value_into, which picks a form by
// the value's kind and passes finite doubles on to finite_real_into. The order of the calls is
// therefore the order of the output.
void string_into(std::string& out, std::string_view text) {
  out += '"';
  json::escape_into(out, text);
  out += '"';
}

// The shortest decimal that reads back as the same double: exponent form at
// 1e16 and above or below 1e-4, else plain with a digit after the point.
void finite_real_into(std::string& out, double v) {
  char buffer[64];
  // With no precision given, to_chars yields the shortest digits that read back exactly, such as
  // 1.2345e+03 for 1234.5. Any double fits in 64 bytes, so the error code is dropped.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  (void)ec;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars takes a minus sign but no plus: a plus left here would leave the exponent at 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const double magnitude = std::fabs(v);
  // Zero is tested apart so that it prints as 0.0, not in exponent form.
  if (magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4)) {
    out += digits[0];
    if (digits.size() > 1) (out += '.').append(digits, 1);
    out += 'e';
    out += std::to_string(exponent);
    return;
  }
  if (exponent >= 0) {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    // 1500 has the digits 15 and whole 4, so two zeros are added for 1500.0; 1234.5 is split after
    // its fourth digit.
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, whole);
      (out += '.').append(digits, whole);
    }
  } else {
    out += "0.";
    // 0.00123 has exponent -3, so two zeros go before 123.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void value_into(std::string& out, const value::Value& value) {
  switch (value.kind()) {
    case value::Value::Kind::Null:
      out += "null";
      return;
    case value::Value::Kind::Integer: {
      char buffer[24];
      const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.as_integer());
      (void)ec;
      out.append(buffer, end);
      return;
    }
    case value::Value::Kind::Real: {
      const double v = value.as_real();
      // JSON has no number for NaN or the infinities; an object also keeps them apart from text
      // that spells the same.
      if (std::isnan(v)) {
        out += R"({"real":"NaN"})";
      } else if (std::isinf(v)) {
        out += v > 0 ? R"({"real":"Infinity"})" : R"({"real":"-Infinity"})";
      } else {
        finite_real_into(out, v);
      }
      return;
    }
    case value::Value::Kind::Text:
      string_into(out, value.bytes());
      return;
    case value::Value::Kind::Blob:
      out += R"({"blob":")";
      // Unsigned, so that a byte of 0x80 or more cannot give a negative index.
      for (unsigned char c : value.bytes()) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      out += "\"}";
      return;
  }
}

std::string rows_to_json(const rows::Rows& rows) {
  std::string out;
  out.reserve(rows.columns.size() * rows.rows.size() * 12 + 64);
  out += R"({"columns":[)";
  for (std::size_t i = 0; i < rows.columns.size(); ++i) {
    if (i) out += ',';
    string_into(out, rows.columns[i].first);
  }
  out += R"(],"types":[)";
  for (std::size_t i = 0; i < rows.columns.size(); ++i) {
    if (i) out += ',';
    string_into(out, rows.columns[i].second);
  }
  out += R"(],"rows":[)";
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    if (r) out += ',';
    out += '[';
    for (std::size_t c = 0; c < rows.rows[r].size(); ++c) {
      if (c) out += ',';
      value_into(out, rows.rows[r][c]);
    }
    out += ']';
  }
  out += R"(],"total":)";
  out += std::to_string(rows.total);
  out += R"(,"more":)";
  out += rows.more ? "true" : "false";
  out += R"(,"affected":)";
  out += rows.affected ? std::to_string(*rows.affected) : std::string("null");
  out += R"(,"elapsed_us":)";
  // A negative time is raised to 0 before the cast, which would otherwise make it huge; the
  // division drops the remainder, so 1999 gives 1.
  out += std::to_string(static_cast<std::uint64_t>(std::max<std::int64_t>(rows.elapsed.count(), 0) / 1000));
  out += R"(,"tag":)";
  string_into(out, rows.tag);
  out += '}';
  return out;
}

}  // namespace qv::driver::wire
