#pragma once
// Polygons for the geopoly functions, the geopoly table's index and the
// geopoly_group_bbox aggregate: reading from JSON text or the geopoly blob,
// writing blob, JSON and SVG, area, bounding box, orientation, affine
// transforms, point containment, the overlap of two polygons and regular
// polygons. Pure functions; the SQL functions give NULL for anything that is
// not a polygon.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "sql/functions/scalar_function.h"
#include "value/value.h"

namespace qv {

// min_x, max_x, min_y, max_y.
struct BoundingBox {
  float min_x = 0;
  float max_x = 0;
  float min_y = 0;
  float max_y = 0;
  friend bool operator==(const BoundingBox&, const BoundingBox&) = default;
};

// One non-vertical edge of the overlap sweep.
struct OverlapSegment {
  double c = 0;   // slope
  double b = 0;   // intercept
  double y = 0;   // y at the sweep's current x
  float y0 = 0;   // y at the edge's left end
  std::uint8_t side = 0;  // 1 first polygon, 2 second
};

// Where an edge starts (add) or ends (remove) along x.
struct OverlapEvent {
  double x = 0;
  std::size_t segment = 0;
  std::uint8_t kind = 0;  // 0 add, 1 remove
};

// What the geopoly table makes of a shape value.
enum class ShapeKind : std::uint8_t { Polygon = 0, NotAPolygon = 1, Malformed = 2 };
struct IndexedShape;

// A ring of vertices, closed implicitly (the last connects to the first).
class Polygon {
 public:
  struct Vertex {
    float x = 0;
    float y = 0;
    friend bool operator==(const Vertex&, const Vertex&) = default;
  };

  Polygon() = default;
  explicit Polygon(std::vector<Vertex> vertices) : vertices_(std::move(vertices)) {}

  // TEXT through from_json (its stored bytes), BLOB through from_blob; none otherwise.
  static std::optional<Polygon> parse(const Value* value);
  static IndexedShape parse_for_index(const Value* value);
  static std::optional<Polygon> from_json(ByteSpan text);
  static std::optional<Polygon> from_blob(ByteSpan blob);

  const std::vector<Vertex>& vertices() const { return vertices_; }

  // None when the vertex count does not fit the blob's 3-byte count field.
  std::optional<ByteVec> to_blob() const;
  std::string to_json() const;
  std::string to_svg(std::span<const std::string> extras) const;
  BoundingBox bounds() const;
  double area() const;
  // 0 outside, 1 on the boundary, 2 inside.
  int contains_point(double x, double y) const;
  Polygon counter_clockwise() const;
  Polygon transformed(double a, double b, double c, double d, double e, double f) const;

 private:
  std::vector<Vertex> vertices_;
};

struct IndexedShape {
  ShapeKind kind = ShapeKind::Malformed;
  std::optional<Polygon> polygon;
};

namespace geopoly {

// The largest vertex count the blob can hold.
inline constexpr std::size_t kMaxBlobVertices = 0xFFFFFF;

Polygon box_polygon(const BoundingBox& box);
// 0 disjoint, 1 overlapping, 2 the first within the second, 3 the second within the first, 4 the same.
int overlap(const Polygon& first, const Polygon& second);
// n vertices (at most 1000) around (x, y) at radius r; none unless r > 0 and n >= 3.
std::optional<Polygon> regular(std::int64_t n, double x, double y, double r);
// The polynomial sine approximation of regular polygons, for a in [-pi/2, 2 pi).
double sine(double a);

// The geopoly SQL functions (codes GeopolyArea ... GeopolyCcw, GeopolyDebug excepted).
Value call(sql::ScalarFunction function, std::span<const Value> args);

}  // namespace geopoly
}  // namespace qv
