#pragma once
// The tree layer's errors: CORRUPT and MISUSE with the sentence as detail, and
// a small text builder for sentences with numbers in them.

#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "pool/page.h"

namespace qv::tree::err {

inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
template <class T>
  requires std::is_integral_v<T>
void append(std::string& out, T v) {
  out.append(std::to_string(v));
}

template <class... A>
std::string text(const A&... parts) {
  std::string out;
  (append(out, parts), ...);
  return out;
}

template <class... A>
DbError corrupt(const A&... parts) {
  return pool::page::corrupt(text(parts...));
}
template <class... A>
DbError misuse(const A&... parts) {
  return pool::page::misuse(text(parts...));
}

}  // namespace qv::tree::err
