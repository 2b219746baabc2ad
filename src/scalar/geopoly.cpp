/*
 * Parses polygons from JSON text or a binary blob, computes on them, and writes them back as blob,
 * JSON or SVG. The SQL entry, call, parses its polygon arguments, runs one operation and wraps the
 * result; input that does not parse gives NULL. A polygon keeps its vertices as floats without
 * repeating the first one at the end, so the edge from the last vertex back to the first is
 * implied and each algorithm adds it itself. Calculations widen the floats to doubles. The overlap
 * test is a left-to-right sweep over the edges of two polygons.
 */
#include "scalar/geopoly.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "scalar/eval.h"
#include "scalar/printf.h"
#include "value/cast.h"
#include "value/encoding.h"

namespace qv {
namespace {

using Vertex = Polygon::Vertex;

bool is_space(std::uint8_t b) { return b == ' ' || (b >= 9 && b <= 13); }

// A cursor over borrowed bytes, which must outlive the reader. take and digit advance on a match
// and otherwise stay put, but a failed number leaves the cursor where it stopped, so the caller
// has to give up instead of trying another reading.
class JsonReader {
 public:
  explicit JsonReader(ByteSpan text) : s_(text) {}

  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }
  bool take(std::uint8_t c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at_end() const { return pos_ == s_.size(); }

  // A number by the JSON grammar, as a double.
  std::optional<double> number() {
    const std::size_t begin = pos_;
    take('-');
    if (!digit()) return std::nullopt;
    // After a leading 0 no more integer digits are read. In "01" the number ends at 0, and the
    // caller then rejects the 1 because it expects a comma or a bracket.
    if (s_[pos_ - 1] != '0') {
      while (digit()) {
      }
    }
    if (take('.')) {
      if (!digit()) return std::nullopt;
      while (digit()) {
      }
    }
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digit()) return std::nullopt;
      while (digit()) {
      }
    }
    // strtod needs a terminating NUL, which the span does not promise, hence the copy.
    const std::string token(reinterpret_cast<const char*>(s_.data()) + begin, pos_ - begin);
    return std::strtod(token.c_str(), nullptr);
  }

 private:
  bool digit() {
    if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      ++pos_;
      return true;
    }
    return false;
  }

  ByteSpan s_;
  std::size_t pos_ = 0;
};

float float_at(const std::uint8_t* p, bool little_endian) {
  const auto bits = static_cast<std::uint32_t>(little_endian ? bytes::load_le(p, 4) : bytes::load_be(p, 4));
  return std::bit_cast<float>(bits);
}

std::string coordinate(float v) { return printf::general(static_cast<double>(v)); }

std::string json_coordinate(float v) {
  std::string s = coordinate(v);
  // Text that looks like an integer gets a fraction, so "3" becomes "3.0". The letters i and n
  // leave inf and nan unchanged.
  if (s.find_first_of(".eEin") == std::string::npos) s += ".0";
  return s;
}

// Bytes that are not valid UTF-8 become U+FFFD.
std::string replace_invalid_utf8(ByteSpan bytes) {
  ByteVec out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (auto cp = encoding::next_utf8(bytes, pos)) {
    pos += cp->length;
    encoding::push_utf8(out, cp->value);
  }
  return std::string(out.begin(), out.end());
}

}  // namespace

std::optional<Polygon> Polygon::parse(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_text()) return from_json(value->span());
  if (value->is_blob()) return from_blob(value->span());
  return std::nullopt;
}

IndexedShape Polygon::parse_for_index(const Value* value) {
  if (value != nullptr && value->is_text()) {
    if (auto p = from_json(value->span())) return {ShapeKind::Polygon, std::move(p)};
    // The text did not parse, so its first byte that is not blank decides: '[' means an attempted
    // polygon that is malformed, anything else means some other text.
    for (std::uint8_t b : value->span()) {
      if (b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ') continue;
      return {b == '[' ? ShapeKind::Malformed : ShapeKind::NotAPolygon, std::nullopt};
    }
    return {ShapeKind::NotAPolygon, std::nullopt};
  }
  if (value != nullptr && value->is_blob()) {
    // A header of 4 bytes and three vertices of 8 bytes take 28, so a shorter blob cannot hold a
    // polygon. A longer one that from_blob refuses is reported as not a polygon instead.
    if (value->span().size() <= 27) return {ShapeKind::Malformed, std::nullopt};
    if (auto p = from_blob(value->span())) return {ShapeKind::Polygon, std::move(p)};
    return {ShapeKind::NotAPolygon, std::nullopt};
  }
  return {ShapeKind::Malformed, std::nullopt};
}

// Reads an array of points whose last point repeats the first, with nothing but space after it.
// Four points are the minimum, a triangle plus its closing point: [[0,0],[1,0],[1,1],[0,0]] is
// stored as three vertices.
std::optional<Polygon> Polygon::from_json(ByteSpan text) {
  JsonReader in(text);
  in.skip_space();
  if (!in.take('[')) return std::nullopt;
  std::vector<Vertex> vertices;
  for (;;) {
    in.skip_space();
    if (!in.take('[')) return std::nullopt;
    double xy[2] = {0, 0};
    std::size_t count = 0;
    for (;;) {
      in.skip_space();
      const std::optional<double> n = in.number();
      if (!n) return std::nullopt;
      // Numbers after the second in a point must still be valid but are dropped.
      if (count < 2) xy[count] = *n;
      ++count;
      in.skip_space();
      if (in.take(',')) continue;
      if (in.take(']')) break;
      return std::nullopt;
    }
    if (count < 2) return std::nullopt;
    vertices.push_back(Vertex{static_cast<float>(xy[0]), static_cast<float>(xy[1])});
    in.skip_space();
    if (in.take(',')) continue;
    if (in.take(']')) break;
    return std::nullopt;
  }
  in.skip_space();
  if (!in.at_end() || vertices.size() < 4) return std::nullopt;
  const Vertex first = vertices.front();
  const Vertex last = vertices.back();
  // The ends are compared after narrowing to float, so two that differ just in digits a float
  // cannot hold still close the ring.
  if (!(first.x == last.x && first.y == last.y)) return std::nullopt;
  vertices.pop_back();
  return Polygon(std::move(vertices));
}

// Layout: byte 0 is the byte order of the coordinates (0 big-endian, 1 little-endian), bytes 1 to
// 3 the vertex count, big-endian in both cases, then x and y as 4-byte floats for each vertex.
std::optional<Polygon> Polygon::from_blob(ByteSpan blob) {
  if (blob.size() < 28 || blob[0] > 1) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(bytes::load_be(blob.data() + 1, 3));
  // The count must match the size exactly. This also bounds the allocation and the reads below by
  // the real length of the blob.
  if (4 + 8 * n != blob.size()) return std::nullopt;
  const bool le = blob[0] == 1;
  std::vector<Vertex> vertices(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t* at = blob.data() + 4 + 8 * k;
    vertices[k] = Vertex{float_at(at, le), float_at(at + 4, le)};
  }
  return Polygon(std::move(vertices));
}

std::optional<ByteVec> Polygon::to_blob() const {
  const std::size_t n = vertices_.size();
  if (n > geopoly::kMaxBlobVertices) return std::nullopt;
  ByteVec out(4 + 8 * n);
  out[0] = 1;
  bytes::store_be(out.data() + 1, 3, n);
  for (std::size_t k = 0; k < n; ++k) {
    bytes::store_le(out.data() + 4 + 8 * k, 4, std::bit_cast<std::uint32_t>(vertices_[k].x));
    bytes::store_le(out.data() + 8 + 8 * k, 4, std::bit_cast<std::uint32_t>(vertices_[k].y));
  }
  return out;
}

std::string Polygon::to_json() const {
  std::string out = "[";
  for (const Vertex& v : vertices_) out += "[" + json_coordinate(v.x) + "," + json_coordinate(v.y) + "],";
  // The closing point that parsing removed is written again, which also finishes the list after
  // the last comma.
  const Vertex first = vertices_.empty() ? Vertex{} : vertices_.front();
  out += "[" + json_coordinate(first.x) + "," + json_coordinate(first.y) + "]]";
  return out;
}

std::string Polygon::to_svg(std::span<const std::string> extras) const {
  std::string out = "<polyline points=";
  for (std::size_t k = 0; k < vertices_.size(); ++k) {
    out += k == 0 ? '\'' : ' ';
    out += coordinate(vertices_[k].x) + "," + coordinate(vertices_[k].y);
  }
  const Vertex first = vertices_.empty() ? Vertex{} : vertices_.front();
  out += " " + coordinate(first.x) + "," + coordinate(first.y) + "'";
  for (const std::string& extra : extras) {
    if (!extra.empty()) out += " " + extra;
  }
  out += "></polyline>";
  return out;
}

BoundingBox Polygon::bounds() const {
  if (vertices_.empty()) return BoundingBox{};
  // Starting at a vertex and not at zeros keeps the origin out of the box unless the polygon
  // reaches it.
  BoundingBox box{vertices_[0].x, vertices_[0].x, vertices_[0].y, vertices_[0].y};
  for (const Vertex& v : vertices_) {
    box.min_x = std::min(box.min_x, v.x);
    box.max_x = std::max(box.max_x, v.x);
    box.min_y = std::min(box.min_y, v.y);
    box.max_y = std::max(box.max_y, v.y);
  }
  return box;
}

// Sums the signed trapezoids between the edges and the x axis. Counter-clockwise order gives a
// positive area: for (0,0), (1,0), (1,1), (0,1) the top edge adds (1 - 0) * (1 + 1) / 2 = 1 and
// the others add 0. Clockwise order gives -1.
double Polygon::area() const {
  const std::size_t n = vertices_.size();
  if (n == 0) return 0.0;
  double sum = 0.0;
  const auto term = [](const Vertex& a, const Vertex& b) {
    return (static_cast<double>(a.x) - static_cast<double>(b.x)) *
           (static_cast<double>(a.y) + static_cast<double>(b.y)) / 2;
  };
  for (std::size_t k = 1; k < n; ++k) sum += term(vertices_[k - 1], vertices_[k]);
  sum += term(vertices_[n - 1], vertices_[0]);
  return sum;
}

// Gives 0 for outside, 1 for on the boundary and 2 for inside, by counting the edges above the
// point; an odd count is inside. For (0.5, 0.5) in the unit square the top edge counts and the
// bottom one does not, so the count is 1 and the result 2.
int Polygon::contains_point(double x, double y) const {
  const std::size_t n = vertices_.size();
  if (n == 0) return 0;
  std::size_t beneath = 0;
  for (std::size_t k = 1; k <= n; ++k) {
    const Vertex& s = vertices_[k - 1];
    const Vertex& e = vertices_[k == n ? 0 : k];
    const double x1 = s.x, y1 = s.y, x2 = e.x, y2 = e.y;
    if (x == x1 && y == y1) return 1;
    if (x1 < x2) {
      // The range leaves out the left end and includes the right one, so a vertex shared by two
      // edges running on in the same direction is counted once.
      if (x <= x1 || x > x2) continue;
    } else if (x1 > x2) {
      if (x <= x2 || x > x1) continue;
    } else {
      // A vertical edge can hold the point but is not counted as lying above it.
      if (x != x1 || (y < y1 && y < y2) || (y > y1 && y > y2)) continue;
      return 1;
    }
    const double yl = y1 + (y2 - y1) * (x - x1) / (x2 - x1);
    if (y == yl) return 1;
    if (y < yl) ++beneath;
  }
  return beneath % 2 == 1 ? 2 : 0;
}

Polygon Polygon::counter_clockwise() const {
  Polygon out = *this;
  // Reversing from the second vertex on turns the direction but keeps the starting point: A, B, C,
  // D becomes A, D, C, B.
  if (out.vertices_.size() > 2 && area() < 0) std::reverse(out.vertices_.begin() + 1, out.vertices_.end());
  return out;
}

Polygon Polygon::transformed(double a, double b, double c, double d, double e, double f) const {
  Polygon out = *this;
  for (Vertex& v : out.vertices_) {
    // Both old coordinates are saved first, because the new y needs the old x.
    const double x = v.x;
    const double y = v.y;
    v.x = static_cast<float>(a * x + b * y + e);
    v.y = static_cast<float>(c * x + d * y + f);
  }
  return out;
}

namespace geopoly {

Polygon box_polygon(const BoundingBox& box) {
  return Polygon({{box.min_x, box.min_y}, {box.max_x, box.min_y}, {box.max_x, box.max_y}, {box.min_x, box.max_y}});
}

// Gives 0 for no common area, 1 for partial overlap, 2 when the first lies within the second, 3
// when the second lies within the first and 4 when they cover the same area. Edges enter and leave
// an active list as the sweep moves right, and marks records which sides cover some area: index 1
// the first polygon alone, 2 the second alone, 3 both.
int overlap(const Polygon& first, const Polygon& second) {
  std::vector<OverlapSegment> segments;
  std::vector<OverlapEvent> events;
  const auto add_edges = [&](const Polygon& p, std::uint8_t side) {
    const auto& v = p.vertices();
    const std::size_t n = v.size();
    for (std::size_t k = 0; k < n; ++k) {
      const Vertex& s = v[k];
      const Vertex& e = v[k + 1 == n ? 0 : k + 1];
      double x0 = s.x, y0 = s.y, x1 = e.x, y1 = e.y;
      // Vertical edges have no slope and span no strip between two x positions; the other edges
      // are enough to delimit the areas.
      if (x0 == x1) continue;
      if (x0 > x1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
      }
      const double c = (y1 - y0) / (x1 - x0);
      segments.push_back(OverlapSegment{c, y1 - x1 * c, 0.0, static_cast<float>(y0), side});
      events.push_back(OverlapEvent{x0, segments.size() - 1, 0});
      events.push_back(OverlapEvent{x1, segments.size() - 1, 1});
    }
  };
  add_edges(first, 1);
  add_edges(second, 2);

  // By x; among equal x the event appended later comes first.
  std::vector<std::size_t> order(events.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (events[a].x != events[b].x) return events[a].x < events[b].x;
    // The tie-break makes the order total, so std::sort gives the same sequence on each run.
    return a > b;
  });

  bool marks[4] = {false, false, false, false};
  // Any value other than the first x will do, so that the first event counts as a new position.
  double rx = (!order.empty() && events[order[0]].x == 0.0) ? -1.0 : 0.0;
  std::vector<std::size_t> active;
  bool needs_sort = false;
  for (std::size_t at : order) {
    const OverlapEvent& ev = events[at];
    if (ev.x != rx) {
      if (needs_sort) {
        // Sorting waits until all events at one x are applied. Edges that start from the same
        // point are ordered by slope, which is their order just to the right of it.
        std::stable_sort(active.begin(), active.end(), [&](std::size_t a, std::size_t b) {
          if (segments[a].y != segments[b].y) return segments[a].y < segments[b].y;
          return segments[a].c < segments[b].c;
        });
        needs_sort = false;
      }
      unsigned mask = 0;
      for (std::size_t i = 0; i < active.size(); ++i) {
        const OverlapSegment& s = segments[active[i]];
        if (i > 0 && segments[active[i - 1]].y != s.y) marks[mask] = true;
        // Going upward, each edge toggles its polygon's bit. With the square 1..2 (side 1) inside
        // the square 0..3 (side 2), the gaps at x = 1 have masks 2, 3, 2, and the final result is
        // 2.
        mask ^= s.side;
      }
      rx = ev.x;
      mask = 0;
      for (std::size_t i = 0; i < active.size(); ++i) {
        OverlapSegment& s = segments[active[i]];
        s.y = s.c * rx + s.b;
        if (i > 0) {
          const OverlapSegment& prev = segments[active[i - 1]];
          // Neighbours from different polygons that were in order at the previous x and are now
          // reversed have crossed, which proves partial overlap.
          if (prev.y > s.y && prev.side != s.side) return 1;
          // The right end of the strip is checked too, since a wedge has no height at its left
          // end.
          if (prev.y != s.y) marks[mask] = true;
        }
        mask ^= s.side;
      }
    }
    if (ev.kind == 1) {
      const auto found = std::find(active.begin(), active.end(), ev.segment);
      if (found != active.end()) active.erase(found);
    } else {
      segments[ev.segment].y = segments[ev.segment].y0;
      active.insert(active.begin(), ev.segment);
      needs_sort = true;
    }
  }
  if (!marks[3]) return 0;
  if (marks[1] && !marks[2]) return 3;
  if (!marks[1] && marks[2]) return 2;
  if (!marks[1] && !marks[2]) return 4;
  return 1;
}

// A polynomial that approximates the sine between -pi/2 and pi/2, with larger angles folded into
// that range first. Angles below -pi/2 are not folded; regular passes values from -pi/2 up to just
// under 2 pi.
double sine(double a) {
  constexpr double kHalfPi = 1.5707963267948966;
  constexpr double kPi = 3.141592653589793;
  constexpr double kThreeHalfPi = 4.71238898038469;
  constexpr double kTwoPi = 6.283185307179586;
  if (a >= kThreeHalfPi) a -= kTwoPi;
  if (a >= kHalfPi) return -sine(a - kPi);
  const double a2 = a * a;
  return 0.9996949 * a - 0.16567 * a * a2 + 0.0075134 * a * a2 * a2;
}

std::optional<Polygon> regular(std::int64_t n, double x, double y, double r) {
  // Written as a negated test so that a NaN radius is refused too.
  if (!(r > 0.0) || n < 3) return std::nullopt;
  n = std::min<std::int64_t>(n, 1000);
  constexpr double kTwoPi = 6.283185307179586;
  constexpr double kHalfPi = 1.5707963267948966;
  std::vector<Vertex> vertices(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    const double a = kTwoPi * static_cast<double>(k) / static_cast<double>(n);
    // The cosine comes from the same function, as cos(a) = -sin(a - pi/2). Vertices start to the
    // right of the centre and run counter-clockwise.
    vertices[static_cast<std::size_t>(k)] =
        Vertex{static_cast<float>(x - r * sine(a - kHalfPi)), static_cast<float>(y + r * sine(a))};
  }
  return Polygon(std::move(vertices));
}

namespace {

double real_arg(std::span<const Value> args, std::size_t i) {
  const Value* v = eval::argument(args, i);
  return v == nullptr ? 0.0 : cast::real_value(*v);
}

Value blob_of(const Polygon& p) {
  const std::optional<ByteVec> blob = p.to_blob();
  if (!blob) return Value::null();
  return eval::make_blob(*blob);
}

}  // namespace

Value call(sql::ScalarFunction f, std::span<const Value> args) {
  using sql::ScalarFunction;
  // Handled before the parse below because its first argument is a coordinate, not a polygon. The
  // arguments are x, y, radius and number of sides.
  if (f == ScalarFunction::GeopolyRegular) {
    const Value* n = eval::argument(args, 3);
    const std::optional<Polygon> p =
        regular(n == nullptr ? 0 : cast::integer_value(*n), real_arg(args, 0), real_arg(args, 1), real_arg(args, 2));
    return p ? blob_of(*p) : Value::null();
  }
  const std::optional<Polygon> p = Polygon::parse(eval::argument(args, 0));
  if (!p) return Value::null();
  switch (f) {
    case ScalarFunction::GeopolyArea: return Value::real(p->area());
    case ScalarFunction::GeopolyBlob: return blob_of(*p);
    case ScalarFunction::GeopolyJson: return eval::make_text(p->to_json());
    case ScalarFunction::GeopolySvg: {
      std::vector<std::string> extras;
      for (std::size_t i = 1; i < args.size(); ++i) {
        extras.push_back(replace_invalid_utf8(printf::rendered_text(&args[i]).span()));
      }
      return eval::make_text(p->to_svg(extras));
    }
    case ScalarFunction::GeopolyBbox: return blob_of(box_polygon(p->bounds()));
    case ScalarFunction::GeopolyCcw: return blob_of(p->counter_clockwise());
    case ScalarFunction::GeopolyXform:
      return blob_of(p->transformed(real_arg(args, 1), real_arg(args, 2), real_arg(args, 3), real_arg(args, 4),
                                    real_arg(args, 5), real_arg(args, 6)));
    case ScalarFunction::GeopolyContainsPoint:
      return Value::integer(p->contains_point(real_arg(args, 1), real_arg(args, 2)));
    case ScalarFunction::GeopolyOverlap:
    case ScalarFunction::GeopolyWithin: {
      const std::optional<Polygon> q = Polygon::parse(eval::argument(args, 1));
      if (!q) return Value::null();
      const int o = overlap(*p, *q);
      if (f == ScalarFunction::GeopolyOverlap) return Value::integer(o);
      // Within gives 1 when the first polygon lies inside the second, 2 when both cover the same
      // area, and 0 otherwise.
      return Value::integer(o == 2 ? 1 : (o == 4 ? 2 : 0));
    }
    default: return Value::null();
  }
}

}  // namespace geopoly
}  // namespace qv
