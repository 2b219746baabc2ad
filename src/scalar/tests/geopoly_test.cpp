// Geopoly: reading polygons from JSON and blobs, writing them back, area,
// orientation, containment, overlap, transforms and regular polygons.

#include "scalar/geopoly.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "scalar/builtin.h"
#include "scalar/tests/scalar_test_support.h"

namespace qv {
namespace {

using namespace testing_support;
using F = sql::ScalarFunction;

// Counterclockwise unit square. JSON repeats the first vertex at the end to close the ring, so
// five pairs describe four vertices.
constexpr std::string_view kSquare = "[[0,0],[1,0],[1,1],[0,1],[0,0]]";

Value call(F f, std::vector<Value> args) { return builtin::call(f, args, Collation::Binary, false); }
// Sends JSON and blobs alike through GeopolyJson, so that two polygons can be compared in one
// written form. Input that is refused shows as "null".
std::string json_of(const Value& polygon) { return show(call(F::GeopolyJson, {polygon})); }

TEST(Geopoly, ReadingJsonText) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  // A third number in a vertex is read and dropped, and spaces may stand around every token.
  // Closing is judged by value, not spelling: -2e1 and -20 are the same coordinate. Numbers follow
  // the strict JSON grammar, hence the NULL for 01, 1., .5 and 1e.
  const Case cases[] = {
      {"[[0,0],[1,0],[1,1],[0,0]]", "t:[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,0.0]]"},
      {"[[0,0],[1,0],[0,0]]", "null"},                  // three vertex arrays
      {"[[0,0],[1,0],[1,1],[0,1]]", "null"},            // not closed
      {"[[0,0,9],[1,0],[1,1],[0,0]] ", "t:[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,0.0]]"},
      {" [ [ 0 , 0 ] , [1,0],[1,1],[0,0] ] ", "t:[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,0.0]]"},
      {"[[0.5,-2e1],[1,0],[1,1],[0.5,-20]]", "t:[[0.5,-20.0],[1.0,0.0],[1.0,1.0],[0.5,-20.0]]"},
      {"[[01,0],[1,0],[1,1],[01,0]]", "null"},          // leading zero
      {"[[1.,0],[1,0],[1,1],[1.,0]]", "null"},          // bare point
      {"[[.5,0],[1,0],[1,1],[.5,0]]", "null"},
      {"[[1e,0],[1,0],[1,1],[1e,0]]", "null"},
      {"[[0],[1,0],[1,1],[0]]", "null"},                // a vertex needs two numbers
      {"[[0,0],[1,0],[1,1],[0,0]]x", "null"},           // trailing bytes
      {"[[0,0],[1,0],[1,1],[0,0],]", "null"},
      {"", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_of(text(c.text)), c.expected) << c.text;
}

TEST(Geopoly, BlobRoundTripAndByteOrder) {
  const Value blob_value = call(F::GeopolyBlob, {text(kSquare)});
  ASSERT_TRUE(blob_value.is_blob());
  // The span points into blob_value, which therefore has to stay alive until the last copy is made
  // from it.
  const ByteSpan b = blob_value.span();
  // 4 header bytes plus 4 vertices of two 4-byte floats: 4 + 4 * 8 = 36. The closing vertex is not
  // stored.
  ASSERT_EQ(b.size(), 36u);
  // The first byte gives the byte order, 1 for little-endian and 0 for big-endian. The other three
  // hold the vertex count with the high byte first, here 4.
  EXPECT_EQ(hex_of(b.first(4)), "01000004");
  EXPECT_EQ(json_of(blob_value), json_of(text(kSquare)));

  // The same polygon with big-endian coordinates.
  std::string big(b.begin(), b.end());
  big[0] = 0;
  // Each coordinate is reversed by swapping its outer and its inner two bytes, so 1.0 goes from 00
  // 00 80 3F to 3F 80 00 00. The loop starts at 4 because the count in the header has the same
  // layout in both byte orders.
  for (std::size_t at = 4; at < big.size(); at += 4) std::swap(big[at], big[at + 3]), std::swap(big[at + 1], big[at + 2]);
  EXPECT_EQ(json_of(blob(big)), json_of(text(kSquare)));

  std::string longer(b.begin(), b.end());
  // The length must match the vertex count exactly; 37 bytes for four vertices are refused.
  longer.push_back('\0');
  EXPECT_EQ(json_of(blob(longer)), "null");
  std::string bad_order(b.begin(), b.end());
  bad_order[0] = 2;
  EXPECT_EQ(json_of(blob(bad_order)), "null");
  EXPECT_EQ(json_of(integer(1)), "null");
}

TEST(Geopoly, AreaOrientationBoxAndTransform) {
  const std::string_view clockwise = "[[0,0],[0,1],[1,1],[1,0],[0,0]]";
  EXPECT_EQ(show(call(F::GeopolyArea, {text(kSquare)})), "r:1");
  // The sign of the area carries the orientation: positive for counterclockwise, negative for
  // clockwise.
  EXPECT_EQ(show(call(F::GeopolyArea, {text(clockwise)})), "r:-1");
  // The first vertex stays first and the others are reversed. A ring that already runs
  // counterclockwise comes back unchanged.
  EXPECT_EQ(json_of(call(F::GeopolyCcw, {text(clockwise)})), "t:[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,1.0],[0.0,0.0]]");
  EXPECT_EQ(json_of(call(F::GeopolyCcw, {text(kSquare)})), json_of(text(kSquare)));
  EXPECT_EQ(json_of(call(F::GeopolyBbox, {text("[[0,0],[2,1],[1,3],[0,0]]")})),
            "t:[[0.0,0.0],[2.0,0.0],[2.0,3.0],[0.0,3.0],[0.0,0.0]]");
  // The first four numbers are the identity matrix and the last two the shift, so only x moves, by
  // 5.
  EXPECT_EQ(json_of(call(F::GeopolyXform, {text(kSquare), integer(1), integer(0), integer(0), integer(1), integer(5),
                                          integer(0)})),
            "t:[[5.0,0.0],[6.0,0.0],[6.0,1.0],[5.0,1.0],[5.0,0.0]]");
  // Arguments after the polygon are written into the tag as they are, and the NULL one is skipped.
  EXPECT_EQ(show(call(F::GeopolySvg, {text("[[0,0],[1,0],[1,1],[0,0]]"), text("fill=red"), null()})),
            "t:<polyline points='0,0 1,0 1,1 0,0' fill=red></polyline>");
  // The byte FF cannot occur in UTF-8 and comes out as the replacement character U+FFFD, bytes EF
  // BF BD. The integer is written as text.
  EXPECT_EQ(show(call(F::GeopolySvg, {text("[[0,0],[1,0],[1,1],[0,0]]"), text("a\xFF"), integer(3)})),
            "t:<polyline points='0,0 1,0 1,1 0,0' a\xEF\xBF\xBD 3></polyline>");
}

TEST(Geopoly, ContainsPoint) {
  // The third number is the expected answer: 2 inside, 1 on an edge or a corner, 0 outside.
  const std::tuple<double, double, std::int64_t> points[] = {
      {0.5, 0.5, 2}, {0.5, 0.0, 1}, {1.0, 0.5, 1}, {0.0, 0.0, 1}, {1.0, 1.0, 1}, {2.0, 0.5, 0}, {0.5, -1, 0},
  };
  for (const auto& [x, y, expected] : points) {
    EXPECT_EQ(call(F::GeopolyContainsPoint, {text(kSquare), real(x), real(y)}).as_integer(), expected) << x << "," << y;
  }
}

TEST(Geopoly, Overlap) {
  const std::string_view big = "[[0,0],[10,0],[10,10],[0,10],[0,0]]";
  const std::string_view small = "[[2,2],[4,2],[4,4],[2,4],[2,2]]";
  const std::string_view shifted = "[[5,5],[15,5],[15,15],[5,15],[5,5]]";
  const std::string_view far = "[[20,20],[21,20],[21,21],[20,21],[20,20]]";
  struct Case {
    std::string_view a;
    std::string_view b;
    // 0 for apart, 1 for a partial overlap, 2 when a lies inside b, 3 when b lies inside a, 4 for
    // the same polygon. Swapping the arguments thus turns 2 into 3.
    std::int64_t overlap;
    // 1 when a lies inside b, 2 when both are the same, and 0 otherwise, also when b lies inside
    // a.
    std::int64_t within;
  };
  const Case cases[] = {
      {big, big, 4, 2}, {small, big, 2, 1}, {big, small, 3, 0}, {big, shifted, 1, 0}, {big, far, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(F::GeopolyOverlap, {text(c.a), text(c.b)}).as_integer(), c.overlap) << c.a << " / " << c.b;
    EXPECT_EQ(call(F::GeopolyWithin, {text(c.a), text(c.b)}).as_integer(), c.within) << c.a << " / " << c.b;
  }
  EXPECT_TRUE(call(F::GeopolyOverlap, {text(big), integer(1)}).is_null());
}

TEST(Geopoly, RegularPolygons) {
  // The arguments are centre x, centre y, radius and number of sides.
  const Value square = call(F::GeopolyRegular, {integer(0), integer(0), integer(1), integer(4)});
  const auto p = Polygon::parse(&square);
  ASSERT_TRUE(p.has_value());
  // The vertices start at angle 0 and go counterclockwise in quarter turns. They are computed as
  // floats, so they are compared with a tolerance.
  const std::pair<float, float> near[] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  ASSERT_EQ(p->vertices().size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(p->vertices()[k].x, near[k].first, 1e-3);
    EXPECT_NEAR(p->vertices()[k].y, near[k].second, 1e-3);
  }
  EXPECT_TRUE(call(F::GeopolyRegular, {integer(0), integer(0), integer(1), integer(2)}).is_null());
  EXPECT_TRUE(call(F::GeopolyRegular, {integer(0), integer(0), integer(0), integer(5)}).is_null());
  // Every ordered comparison with NaN is false, so a test for radius <= 0 alone would let this one
  // through.
  EXPECT_TRUE(call(F::GeopolyRegular, {integer(0), integer(0), real(NAN), integer(5)}).is_null());
  const Value many = call(F::GeopolyRegular, {integer(0), integer(0), integer(1), integer(5000)});
  // More than 1000 sides are cut to 1000 instead of being refused.
  EXPECT_EQ(Polygon::parse(&many)->vertices().size(), 1000u);
}

TEST(Geopoly, ShapesForTheIndex) {
  const auto kind = [](const Value& v) { return Polygon::parse_for_index(&v).kind; };
  EXPECT_EQ(kind(text(kSquare)), ShapeKind::Polygon);
  // Text whose first character after spaces is '[' counts as an attempt at a polygon and is
  // Malformed when it fails. Other text, blank text included, is NotAPolygon.
  EXPECT_EQ(kind(text(" [1,2]")), ShapeKind::Malformed);
  EXPECT_EQ(kind(text("abc")), ShapeKind::NotAPolygon);
  EXPECT_EQ(kind(text("  ")), ShapeKind::NotAPolygon);
  // The smallest polygon blob is a triangle, 4 + 3 * 8 = 28 bytes, and one byte less is Malformed.
  EXPECT_EQ(kind(blob(std::string(27, '\1'))), ShapeKind::Malformed);
  // Long enough, but the header 01 01 01 01 announces 65793 vertices, which does not fit 28 bytes.
  EXPECT_EQ(kind(blob(std::string(28, '\1'))), ShapeKind::NotAPolygon);
  EXPECT_EQ(kind(integer(1)), ShapeKind::Malformed);
  EXPECT_EQ(Polygon::parse_for_index(nullptr).kind, ShapeKind::Malformed);
}

TEST(Geopoly, TooManyVerticesForTheBlobGiveNull) {
  // One vertex more than the blob form allows. The polygon is built straight from the vector, so
  // no huge JSON text has to be parsed first.
  std::vector<Polygon::Vertex> vertices(geopoly::kMaxBlobVertices + 1);
  EXPECT_FALSE(Polygon(std::move(vertices)).to_blob().has_value());
}

}  // namespace
}  // namespace qv
