#include "exec/expr/vector_arith.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "exec/expr/nodes.h"

namespace qv::exec::expr::vector_arith {
namespace {

using tree::Computed;

bool number(const Datum& d) { return d.is_integer() || d.is_real(); }

double real_of(const Datum& d) { return d.is_integer() ? static_cast<double>(d.as_integer()) : d.as_real(); }

// The longest text an integer renders to: "-9223372036854775808".
constexpr std::size_t kIntegerText = 20;
// What the row node reckons a number's text may take before it renders it.
constexpr std::uint64_t kNumberEstimate = 32;
// A concatenation longer than this is charged to the statement budget.
constexpr std::uint64_t kChargedLength = 0xFFFFF;

// A part of a concatenation the kernel renders itself: a text's bytes or an
// integer's digits.
bool renders(const Datum& d) { return d.is_text() || d.is_integer(); }

std::uint64_t estimate(const Datum& d) { return d.is_text() ? d.bytes().size() : kNumberEstimate; }

// The most bytes a part takes rendered.
std::size_t room(const Datum& d) { return d.is_text() ? d.bytes().size() : kIntegerText; }

// Writes a part at `to`, which has room() bytes: the bytes written.
std::size_t put(std::uint8_t* to, const Datum& d) {
  if (d.is_text()) {
    const ByteSpan bytes = d.bytes();
    if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
    return bytes.size();
  }
  char* const at = reinterpret_cast<char*>(to);
  return static_cast<std::size_t>(std::to_chars(at, at + kIntegerText, d.as_integer()).ptr - at);
}

// The arithmetic node's + - *; the result is a number or NULL, which owns no bytes.
inline Datum arith_of(tree::ArithOp op, const Datum& x, const Datum& y) {
  if (x.is_integer() && y.is_integer()) {
    if (const std::optional<std::int64_t> r = int_op(op, x.as_integer(), y.as_integer())) return Datum::integer(*r);
    return Datum::real(real_op(op, static_cast<double>(x.as_integer()), static_cast<double>(y.as_integer())));
  }
  if (x.is_null() || y.is_null()) return Datum::null();
  if (number(x) && number(y)) {
    const double r = real_op(op, real_of(x), real_of(y));
    return std::isnan(r) ? Datum::null() : Datum::real(r);
  }
  // Texts and blobs through their numeric prefix.
  return expr::arith(op, x, y).get();
}

// The general node's / and %, when the pair is one the kernel takes itself:
// none for any other pair.
inline std::optional<Datum> divide_of(bool modulo, const Datum& x, const Datum& y) {
  if (x.is_integer() && y.is_integer()) {
    const std::int64_t p = x.as_integer();
    const std::int64_t q = y.as_integer();
    if (q == 0) return Datum::null();
    if (modulo) return Datum::integer(q == -1 ? 0 : p % q);
    if (p == std::numeric_limits<std::int64_t>::min() && q == -1) return std::nullopt;
    return Datum::integer(p / q);
  }
  if (x.is_null() || y.is_null()) return Datum::null();
  if (!modulo && number(x) && number(y)) {
    const double q = real_of(y);
    if (q == 0.0) return Datum::null();
    const double r = real_of(x) / q;
    return std::isnan(r) ? Datum::null() : Datum::real(r);
  }
  return std::nullopt;
}

// Whether the kernel renders `x || y` itself: texts and integers whose
// length as the row node reckons it is within every bound it checks, before
// and after rendering.
inline bool renders_pair(const Datum& x, const Datum& y, std::uint64_t length_limit) {
  if (!renders(x) || !renders(y)) return false;
  const std::uint64_t length = estimate(x) + estimate(y);
  return length <= kChargedLength && (length_limit == 0 || length <= length_limit);
}

}  // namespace

ByteSpan Lane::keep(ByteSpan bytes) {
  if (!held) held = std::make_unique<std::deque<Computed>>();
  held->push_back(Computed::owned(OwnedDatum::blob(bytes)));
  return held->back().get().bytes();
}

Datum arith_pair(tree::ArithOp op, const Datum& a, const Datum& b) { return arith_of(op, a, b); }

Result<Computed> divide_pair(sql::BinaryOp op, const Datum& a, const Datum& b, std::uint64_t length_limit) {
  if (const std::optional<Datum> d = divide_of(op == sql::BinaryOp::Modulo, a, b)) return Computed::borrowed(*d);
  return nodes::general(a, b, length_limit, op);
}

Result<Computed> concat_pair(const Datum& a, const Datum& b, std::uint64_t length_limit) {
  if (a.is_null() || b.is_null()) return Computed::null();
  if (!renders_pair(a, b, length_limit)) return nodes::general(a, b, length_limit, sql::BinaryOp::Concat);
  ByteVec joined(room(a) + room(b));
  std::size_t length = put(joined.data(), a);
  length += put(joined.data() + length, b);
  return Computed::owned(OwnedDatum::text(ByteSpan(joined).first(length)));
}

void arith(tree::ArithOp op, const Lane& a, const Lane& b, Lane& out) {
  const std::size_t n = a.values.size();
  Datum* to = out.extend(n);
  const Datum* xs = a.values.data();
  const Datum* ys = b.values.data();
  for (std::size_t i = 0; i < n; ++i) to[i] = arith_of(op, xs[i], ys[i]);
}

Result<void> divide(sql::BinaryOp op, const Lane& a, const Lane& b, std::uint64_t length_limit, Lane& out) {
  const std::size_t n = a.values.size();
  const std::size_t start = out.values.size();
  Datum* to = out.extend(n);
  const bool modulo = op == sql::BinaryOp::Modulo;
  for (std::size_t i = 0; i < n; ++i) {
    const Datum x = a.values[i];
    const Datum y = b.values[i];
    if (const std::optional<Datum> d = divide_of(modulo, x, y)) {
      to[i] = *d;
      continue;
    }
    QV_TRY(Computed c, nodes::general(x, y, length_limit, op));
    out.hold_at(start + i, std::move(c));
  }
  return {};
}

Result<void> concat(const Lane& a, const Lane& b, std::uint64_t length_limit, Lane& out) {
  const std::size_t n = a.values.size();
  const std::size_t start = out.values.size();
  out.extend(n);
  // The rendered values go into one buffer, grown as it fills and kept
  // whole once every row is done; `ends` marks where each row's value stops
  // in it.
  constexpr std::size_t kElsewhere = std::numeric_limits<std::size_t>::max();
  ByteVec joined;
  std::size_t used = 0;
  std::vector<std::size_t> ends(n, kElsewhere);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    const Datum x = a.values[i];
    const Datum y = b.values[i];
    if (x.is_null() || y.is_null()) continue;  // NULL
    if (renders_pair(x, y, length_limit)) {
      const std::size_t need = used + room(x) + room(y);
      if (need > joined.size()) joined.resize(std::max(need, 2 * joined.size()));
      used += put(joined.data() + used, x);
      used += put(joined.data() + used, y);
      ends[i] = used;
      any = true;
      continue;
    }
    QV_TRY(Computed c, nodes::general(x, y, length_limit, sql::BinaryOp::Concat));
    out.hold_at(start + i, std::move(c));
  }
  if (!any) return {};
  const ByteSpan kept = out.keep(ByteSpan(joined).first(used));
  std::size_t begin = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (ends[i] == kElsewhere) continue;
    out.values[start + i] = Datum::text(kept.subspan(begin, ends[i] - begin));
    begin = ends[i];
  }
  return {};
}

}  // namespace qv::exec::expr::vector_arith
