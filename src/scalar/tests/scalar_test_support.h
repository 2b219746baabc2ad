/*
 * show branches on the storage class, and the prefix it adds keeps classes apart: integer 5 gives
 * "i:5" while the text "5" gives "t:5". Blob bytes go through hex_of, so unprintable contents
 * still compare as plain strings.
 */
#pragma once
// Helpers shared by the scalar library's tests: values from literals and a
// one-line rendering of a result ("null", "i:5", "r:2.5", "t:abc", "b:00FF").

#include <cstdio>
#include <string>
#include <string_view>

#include "value/value.h"

namespace qv::testing_support {

inline Value text(std::string_view s) { return Value::borrowed_text(s); }
inline Value blob(std::string_view s) {
  return Value::borrowed_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
inline Value integer(std::int64_t i) { return Value::integer(i); }
inline Value real(double r) { return Value::real(r); }
inline Value null() { return Value::null(); }

inline std::string hex_of(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High nibble first, two digits per byte: 0x9F gives "9", then "F".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline std::string show(const Value& v) {
  char buf[64];
  switch (v.storage_class()) {
    case StorageClass::Null: return "null";
    case StorageClass::Integer: return "i:" + std::to_string(v.as_integer());
    case StorageClass::Real:
      // Seventeen significant digits keep different finite doubles apart; 0.1 shows as
      // 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "r:%.17g", v.as_real());
      return buf;
    case StorageClass::Text: return "t:" + std::string(v.bytes().view());
    case StorageClass::Blob: return "b:" + hex_of(v.span());
  }
  return "?";
}

}  // namespace qv::testing_support
