/*
 * Turns JSON values into text and finds object members by name. The compact writer recurses
 * through one shared output string; the pretty writer lays out non-empty arrays and objects itself
 * and hands the rest to the compact one. The debug form has its own recursion, and the id text
 * falls back on it for kinds other than numbers and texts. The forms differ in how they spell
 * reals: with ".0" so that they read back as reals, with an exponent for extreme sizes, or as bare
 * digits.
 */
#include "cli/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json.h"
#include "base/quoted_text.h"

namespace qv::cli {

Json Json::object(std::initializer_list<std::pair<std::string_view, Json>> members) {
  Object out;
  out.reserve(members.size());
  // The elements of an initializer list are const, so each value is copied here, nested content
  // included.
  for (const auto& [name, value] : members) out.emplace_back(std::string(name), value);
  // The argument is an Object, so this picks the other overload and does not call itself.
  return object(std::move(out));
}

// The scan is linear and the result points into this object's own storage, so adding or removing
// members can leave it dangling. A null pointer means no such member; a member that holds null
// gives a pointer to a Null value.
const Json* Json::get(std::string_view name) const {
  if (!is_object()) return nullptr;
  for (const Member& member : as_object())
    if (member.first == name) return &member.second;
  return nullptr;
}

std::string shortest_positional(double value) {
  // Enough for the longest positional double: -5e-324 takes 327 characters, the sign, "0." and 324
  // decimals.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

// Expects a finite value; debug_into spells out NaN and the infinities before it calls this.
std::string debug_digits(double value) {
  const double magnitude = std::fabs(value);
  // Zero is kept out of the exponent form, so 0 gives "0.0".
  if (magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, result.ptr);
    const std::size_t e = text.find('e');
    std::string out(text.substr(0, e));
    int exponent = 0;
    std::string_view digits = text.substr(e + 1);
    const bool negative = digits.front() == '-';
    // to_chars writes the exponent with a sign and at least two digits, and from_chars accepts no
    // '+'. Going through an int drops the plus and the leading zero: "1.5e-05" becomes "1.5e-5"
    // and "1e+16" becomes "1e16".
    if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    out += 'e';
    if (negative) out += '-';
    out += std::to_string(exponent);
    return out;
  }
  std::string out = shortest_positional(value);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

void Json::write_compact(std::string& out) const {
  switch (tag()) {
    case Tag::Null: out += "null"; return;
    case Tag::Bool: out += as_bool() ? "true" : "false"; return;
    case Tag::Int: {
      char buffer[24];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, as_int());
      out.append(buffer, result.ptr);
      return;
    }
    case Tag::Real: {
      const double v = as_real();
      // JSON has no notation for NaN or infinity, so such a real reads back as Null.
      if (!std::isfinite(v)) {
        out += "null";
        return;
      }
      // Only the digits just added are searched: in [1.5,2.0] the point of 1.5 would otherwise
      // hide that "2" still needs its ".0". The suffix makes the reader return a Real, not an Int.
      const std::size_t start = out.size();
      out += shortest_positional(v);
      if (out.find_first_of(".eE", start) == std::string::npos) out += ".0";
      return;
    }
    case Tag::Text:
      out += '"';
      json::escape_into(out, as_text());
      out += '"';
      return;
    case Tag::Array: {
      out += '[';
      bool first = true;
      for (const Json& element : as_array()) {
        if (!first) out += ',';
        first = false;
        element.write_compact(out);
      }
      out += ']';
      return;
    }
    case Tag::Object: {
      out += '{';
      bool first = true;
      for (const Member& member : as_object()) {
        if (!first) out += ',';
        first = false;
        out += '"';
        json::escape_into(out, member.first);
        out += "\":";
        member.second.write_compact(out);
      }
      out += '}';
      return;
    }
  }
}

namespace {

void indent(std::string& out, std::size_t level) { out.append(level * 2, ' '); }

}  // namespace

// Does not indent its own first line, which may follow a member name. The level is that of the
// line with the opening bracket: elements go one deeper, and the closing bracket returns to it.
void Json::write_pretty_into(std::string& out, std::size_t level) const {
  if (is_array() && !as_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const Json& element : as_array()) {
      if (!first) out += ",\n";
      first = false;
      indent(out, level + 1);
      element.write_pretty_into(out, level + 1);
    }
    out += '\n';
    indent(out, level);
    out += ']';
    return;
  }
  if (is_object() && !as_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const Member& member : as_object()) {
      if (!first) out += ",\n";
      first = false;
      indent(out, level + 1);
      out += '"';
      json::escape_into(out, member.first);
      out += "\": ";
      member.second.write_pretty_into(out, level + 1);
    }
    out += '\n';
    indent(out, level);
    out += '}';
    return;
  }
  // Scalars and empty containers stay on one line, as in "[]".
  write_compact(out);
}

std::string Json::write_pretty(std::size_t level) const {
  std::string out;
  write_pretty_into(out, level);
  return out;
}

namespace {

void debug_into(std::string& out, const Json& value) {
  switch (value.tag()) {
    case Json::Tag::Null: out += "Null"; return;
    case Json::Tag::Bool: out += value.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case Json::Tag::Int: out += "Int(" + std::to_string(value.as_int()) + ")"; return;
    case Json::Tag::Real: {
      const double v = value.as_real();
      out += "Real(";
      if (std::isnan(v)) out += "NaN";
      else if (std::isinf(v)) out += v < 0 ? "-inf" : "inf";
      else out += debug_digits(v);
      out += ')';
      return;
    }
    case Json::Tag::Text:
      out += "Text(";
      append_quoted(out, value.as_text());
      out += ')';
      return;
    case Json::Tag::Array: {
      out += "Array([";
      bool first = true;
      for (const Json& element : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        debug_into(out, element);
      }
      out += "])";
      return;
    }
    case Json::Tag::Object: {
      out += "Object([";
      bool first = true;
      for (const Json::Member& member : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += '(';
        append_quoted(out, member.first);
        out += ", ";
        debug_into(out, member.second);
        out += ')';
      }
      out += "])";
      return;
    }
  }
}

}  // namespace

std::string Json::debug() const {
  std::string out;
  debug_into(out, *this);
  return out;
}

std::string Json::key_text() const {
  switch (tag()) {
    case Tag::Int: return std::to_string(as_int());
    case Tag::Real: {
      const double v = as_real();
      if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
      if (std::isnan(v)) return "NaN";
      // debug_digits would give "1.0" here and so separate the real 1.0 from the integer 1.
      return shortest_positional(v);
    }
    case Tag::Text: return as_text();
    default: return debug();
  }
}

}  // namespace qv::cli
