#include "base/json.h"

namespace qv::json {
namespace {

// The escape for one byte, or empty when it is copied as it is.
std::string_view escape_of(unsigned char c, char (&buf)[6]) {
  switch (c) {
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '"': return "\\\"";
    case '\\': return "\\\\";
    default: break;
  }
  if (c >= 0x20 && c != 0x7f) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  buf[0] = '\\';
  buf[1] = 'u';
  buf[2] = '0';
  buf[3] = '0';
  buf[4] = kHex[c >> 4];
  buf[5] = kHex[c & 0xf];
  return {buf, 6};
}

}  // namespace

void escape_into(std::string& out, std::string_view input) {
  out.reserve(out.size() + input.size());
  std::size_t run = 0;  // start of the pending run of unescaped bytes
  char buf[6];
  for (std::size_t i = 0; i < input.size(); ++i) {
    const std::string_view esc = escape_of(static_cast<unsigned char>(input[i]), buf);
    if (esc.empty()) continue;
    out.append(input.substr(run, i - run));
    out.append(esc);
    run = i + 1;
  }
  out.append(input.substr(run));
}

std::string escape(std::string_view input) {
  std::string out;
  escape_into(out, input);
  return out;
}

}  // namespace qv::json
