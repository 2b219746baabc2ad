/*
 * Handles paths as raw bytes and looks at UTF-8 only when text is wanted: to_str refuses invalid
 * bytes, display replaces them, and both rest on one sequence check. parent, containing_directory
 * and join work on the bytes alone and never ask the file system, so "..", links and the like are
 * not resolved.
 */
#include "vfs/path.h"

namespace qv {

namespace {
// Length of the valid UTF-8 sequence starting at i, or 0 when it is invalid.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // The second byte's range is narrower after four lead bytes: E0 and F0 would otherwise admit
  // overlong forms, ED surrogates, and F4 values above U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + 1 >= s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}
}  // namespace

bool utf8::is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8::lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the maximal invalid prefix as one replacement: the lead byte and
      // any continuation bytes that could have belonged to it.
      ++i;
      // A cut-off E2 82 before "A" gives one replacement and then "A".
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && sequence_length(s, i) == 0) {
        ++i;
      }
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<DbPath> DbPath::parent() const {
  // Trailing slashes do not count as a component: "a/b//" gives "a", "/a" gives "/", and a bare
  // "a" gives an empty path.
  std::string_view s = bytes_;
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  if (s.empty() || s == "/") return std::nullopt;
  std::size_t pos = s.rfind('/');
  if (pos == std::string_view::npos) return DbPath(std::string());
  std::string_view p = s.substr(0, pos);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) p = "/";
  return DbPath(std::string(p));
}

std::optional<DbPath> DbPath::containing_directory() const {
  auto p = parent();
  // An empty path cannot be opened as a directory, while "." names the same place.
  if (p && p->empty()) return DbPath(".");
  return p;
}

std::optional<std::string> DbPath::to_str() const {
  if (!utf8::is_valid(bytes_)) return std::nullopt;
  return bytes_;
}

std::string DbPath::display() const { return utf8::lossy(bytes_); }

bool DbPath::is_memory() const { return bytes_ == ":memory:"; }

DbPath DbPath::join(std::string_view name) const {
  // An absolute name replaces this path.
  if (!name.empty() && name[0] == '/') return DbPath(std::string(name));
  if (bytes_.empty()) return DbPath(std::string(name));
  std::string out = bytes_;
  if (out.back() != '/') out += '/';
  out += name;
  return DbPath(std::move(out));
}

}  // namespace qv
