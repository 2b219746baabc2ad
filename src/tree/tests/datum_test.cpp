/*
 * Checks how datums are encoded, compared, assigned and converted, and how the stage counters
 * record. Most tests run a table of cases through one function and its counterpart, such as encode
 * then decode, or a comparison and its mirror. Allocation failures come from a replaced global
 * operator new that reads a per-thread countdown: a test sets it just before the statement under
 * test and puts it back to -1 straight after, because the checks that follow may allocate too.
 */
#include "tree/datum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>
#include <thread>

#include "tree/stages.h"
#include "value/value.h"

// This program's operator new can be told to fail, so that a test sees what
// an allocation failure does to a copy.
namespace {
// A positive count is the number of allocations that still succeed. Being per thread, it leaves
// allocations on other threads alone.
thread_local long g_allocations_until_failure = -1;  // -1: never fail
}  // namespace

void* operator new(std::size_t size) {
  // The count stops at 0 and stays there, so each later allocation fails as well until a test
  // resets it. With 2, two allocations succeed (2, 1, 0) and the third throws.
  if (g_allocations_until_failure == 0) throw std::bad_alloc();
  if (g_allocations_until_failure > 0) --g_allocations_until_failure;
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Goes through the throwing form so that the countdown covers both. The exception has to be caught
// here, since one leaving a noexcept function ends the process.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// Kept out of line, so that the compiler does not pair a free it would inline
// with the operator new of the caller.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
// The sized and nothrow forms are replaced too, because memory that came from malloc must go back
// through free whichever form is called.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace qv::tree {
namespace {

ByteVec hex(std::initializer_list<int> bytes) {
  ByteVec out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The decoder and the measurer disagree on purpose in some cases. An integer tag with seven bytes
// after it is refused by decode_tagged, yet tagged_span gives 9, the width its tag implies, so a
// span can be larger than the buffer. An out-of-line extent measures 17 (a tag and 16 bytes) but
// does not decode.
TEST(Datum, DecodeAndSpanRefuseMalformedValues) {
  struct Case {
    ByteVec bytes;
    const char* decode;  // the decoder's detail, or nullptr when it decodes
    const char* span;    // the measurer's detail, or nullptr
    std::size_t width;   // the span when it measures
  } cases[] = {
      {{}, "tagged value has no tag byte", "tagged value has no tag byte", 0},
      {hex({3, 0, 0, 0, 0}), nullptr, nullptr, 5},
      {hex({3, 5, 0, 0, 0, 0x61}), "tagged string runs past the buffer", "tagged string runs past the buffer", 0},
      {hex({4, 1, 0}), "tagged string has no length", "tagged string has no length", 0},
      {hex({1, 1, 2, 3, 4, 5, 6, 7}), "tagged integer is shorter than eight bytes", nullptr, 9},
      {hex({2, 1}), "tagged real is shorter than eight bytes", nullptr, 9},
      {hex({5, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}),
       "this delta value is stored out of line; read the leaf's extents through the tree first", nullptr, 17},
      {hex({5, 1, 0, 0}), "this delta value is stored out of line; read the leaf's extents through the tree first",
       "tagged extent runs past the buffer", 0},
      {hex({6}), "tag byte 6 is not a value", "tag byte 6 is not a value", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    auto d = Datum::decode_tagged(c.bytes);
    if (c.decode) {
      // The assertion comes before error() is read, as there is an error to read only when the
      // call failed.
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().detail(), c.decode);
      EXPECT_EQ(d.error().code(), PrimaryCode::Corrupt);
    } else {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->taken, c.width);
    }
    auto s = Datum::tagged_span(c.bytes);
    if (c.span) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().detail(), c.span);
    } else {
      ASSERT_TRUE(s);
      EXPECT_EQ(*s, c.width);
    }
  }
  EXPECT_FALSE(Datum::tag_of({}));
}

// The values are encoded back to back with no separator, so each one is found only by adding up
// what the earlier ones took: the null takes 1 byte and an integer 9, which puts the first four
// values at 0, 1, 10 and 19.
TEST(Datum, EncodingRoundTripsEveryKind) {
  const std::uint8_t blob_bytes[] = {0, 1, 0xFF};
  const Datum values[] = {Datum::null(),        Datum::integer(-5),      Datum::integer(INT64_MIN),
                          Datum::real(-0.0),    Datum::real(1e300),      Datum::text(""),
                          Datum::text("héllo"), Datum::blob(blob_bytes), Datum::real(std::nan(""))};
  ByteVec row;
  for (const Datum& d : values) d.encode_tagged(row);
  std::size_t at = 0;
  for (const Datum& d : values) {
    auto got = Datum::decode_tagged(ByteSpan(row).subspan(at));
    ASSERT_TRUE(got);
    // This must hold for the NaN as well, so it cannot be the equality of doubles, under which a
    // NaN differs from itself.
    EXPECT_EQ(got->datum, d);
    EXPECT_EQ(got->taken, d.tagged_size());
    at += got->taken;
  }
  EXPECT_EQ(at, row.size());
}

// The tagged encoding's fields are little-endian whatever the host writes them
// with, appended to a buffer or written into room sized for them.
TEST(Datum, EncodingIsLittleEndianByteForByte) {
  const std::uint8_t blob_bytes[] = {9, 8};
  // The first integer has eight different bytes, so any swap shows. The real 1.0 has the bits
  // 0x3FF0000000000000, which puts F0 3F last.
  const struct {
    Datum value;
    ByteVec bytes;
  } cases[] = {
      {Datum::null(), hex({0})},
      {Datum::integer(0x0102030405060708), hex({1, 8, 7, 6, 5, 4, 3, 2, 1})},
      {Datum::integer(-2), hex({1, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {Datum::real(1.0), hex({2, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {Datum::text("ab"), hex({3, 2, 0, 0, 0, 'a', 'b'})},
      {Datum::blob(blob_bytes), hex({4, 2, 0, 0, 0, 9, 8})},
      {Datum::text(""), hex({3, 0, 0, 0, 0})},
  };
  ByteVec all;
  for (const auto& c : cases) {
    ByteVec one = hex({0xAA});  // appended after what the buffer holds
    c.value.encode_tagged(one);
    EXPECT_EQ(ByteVec(one.begin() + 1, one.end()), c.bytes);
    // Written into room of its size, the same bytes, and none past them.
    ByteVec room(c.value.tagged_size() + 1, 0xAA);
    EXPECT_EQ(c.value.write_tagged(room.data()), c.bytes.size());
    EXPECT_EQ(ByteVec(room.begin(), room.end() - 1), c.bytes);
    EXPECT_EQ(room.back(), 0xAA);
    c.value.encode_tagged(all);
    auto back = Datum::decode_tagged(c.bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->datum, c.value);
    EXPECT_EQ(*Datum::tagged_span(c.bytes), c.bytes.size());
  }
  // Appending all the cases to one buffer must give their bytes end to end: 1 + 9 + 9 + 9 + 7 + 7
  // + 5 = 47.
  std::size_t at = 0;
  for (const auto& c : cases) {
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), all.begin() + static_cast<std::ptrdiff_t>(at)));
    at += c.bytes.size();
  }
  EXPECT_EQ(at, all.size());
}

// Assigning a datum gives the value from_datum gives, whatever the kind
// before and after, keeps the buffer it holds (no allocation for a value that
// fits), and takes its own bytes or a part of them.
TEST(Datum, AssignTakesTheValueIntoTheBufferItHolds) {
  const std::uint8_t blob_bytes[] = {0, 1, 0xFF};
  const Datum values[] = {Datum::null(),  Datum::integer(-5), Datum::real(2.5),         Datum::real(std::nan("")),
                          Datum::text(""), Datum::text("héllo"), Datum::blob(blob_bytes), Datum::blob({})};
  // Every ordered pair is tried, a value onto itself included, so each change of kind is made in
  // both directions.
  for (const Datum& from : values)
    for (const Datum& to : values) {
      OwnedDatum d = OwnedDatum::from_datum(from);
      d.assign(to);
      EXPECT_EQ(d.kind(), to.kind());
      EXPECT_EQ(d, OwnedDatum::from_datum(to));
      EXPECT_EQ(d.view(), to);
    }

  OwnedDatum d = OwnedDatum::text("a text longer than the next ones");
  // Kept to show later that the integer assigned in between did not make the datum give up its
  // buffer.
  const std::uint8_t* buffer = d.view().bytes().data();
  // From here any allocation on this thread throws, which the block below would report.
  g_allocations_until_failure = 0;
  EXPECT_NO_THROW({
    d.assign(Datum::integer(7));
    d.assign(Datum::text("shorter"));
  });
  g_allocations_until_failure = -1;
  EXPECT_EQ(d, OwnedDatum::text("shorter"));
  EXPECT_EQ(d.view().bytes().data(), buffer);

  OwnedDatum own = OwnedDatum::text("hello world");
  own.assign(own.view());
  EXPECT_EQ(own, OwnedDatum::text("hello world"));
  // The source lies inside the destination's own buffer, so the bytes must survive an overlapping
  // move: "hello world" from offset 6 is "world", and the kind turns from text to blob. Three
  // bytes from offset 1 of that are then "orl".
  own.assign(Datum::blob(own.view().bytes().subspan(6)));
  EXPECT_EQ(own, OwnedDatum::blob(Datum::text("world").bytes()));
  own.assign(Datum::text(own.view().bytes().subspan(1, 3)));
  EXPECT_EQ(own, OwnedDatum::text("orl"));
}

// The table fixes the order as null and NaN together, then numbers, then text, then blob. Numbers
// must not be compared by turning the integer into a double: INT64_MAX would round up to 2^63 and
// 9007199254740993 down to 9007199254740992, and both pairs would wrongly come out equal.
TEST(Datum, OrderIsExactAcrossNumbersAndPutsNanWithNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double two63 = 9223372036854775808.0;
  struct Case {
    Datum a, b;
    int sign;
  } cases[] = {
      {Datum::integer(3), Datum::real(3.0), 0},
      {Datum::integer(3), Datum::real(3.5), -1},
      {Datum::integer(3), Datum::real(2.5), 1},
      {Datum::integer(INT64_MAX), Datum::real(two63), -1},
      {Datum::integer(INT64_MIN), Datum::real(-two63), 0},
      {Datum::integer(INT64_MIN), Datum::real(-1e300), 1},
      {Datum::integer(9007199254740993), Datum::real(9007199254740992.0), 1},
      {Datum::integer(-7), Datum::real(nan), 1},
      {Datum::real(nan), Datum::null(), 0},
      {Datum::real(nan), Datum::real(nan), 0},
      {Datum::real(nan), Datum::real(-1e308), -1},
      {Datum::text("ab"), Datum::text("abc"), -1},
      {Datum::text(""), Datum::real(1e308), 1},
      {Datum::blob({}), Datum::text("zzz"), 1},
      {Datum::null(), Datum::null(), 0},
      {Datum::null(), Datum::integer(INT64_MIN), -1},
  };
  for (const Case& c : cases) {
    const auto o = Datum::compare(c.a, c.b);
    // Reduced to -1, 0 or 1 so that the swapped comparison can be checked as the negated sign.
    const int sign = o < 0 ? -1 : (o > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.sign);
    const auto r = Datum::compare(c.b, c.a);
    EXPECT_EQ(r < 0 ? -1 : (r > 0 ? 1 : 0), -c.sign) << "mirror";
  }
}

// Rows compare exactly: the same kinds pairwise, integers and bytes by value,
// reals by their bits, so a NaN equals itself (a row equals its copy) and
// 0.0 differs from -0.0; no kind converts into another.
TEST(Datum, RowEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::uint8_t a[] = {'a'};
  using D = OwnedDatum;
  // This is stricter than Datum::compare, which gives 0 for the integer 3 and the real 3.0, so a
  // comparison of 0 does not mean that two rows are equal.
  const struct {
    const char* what;
    OwnedRow x;
    OwnedRow y;
    bool equal;
  } cases[] = {
      {"TEXT and BLOB of the same bytes", {D::text("a")}, {D::blob(a)}, false},
      {"TEXT a and TEXT A", {D::text("a")}, {D::text("A")}, false},
      {"two NULLs", {D::null(), D::integer(1)}, {D::null(), D::integer(1)}, true},
      {"NaN and itself", {D::real(nan)}, {D::real(nan)}, true},
      {"0.0 and -0.0", {D::real(0.0)}, {D::real(-0.0)}, false},
      {"Integer 1 and Real 1.0", {D::integer(1)}, {D::real(1.0)}, false},
      {"empty TEXT and NULL", {D::text("")}, {D::null()}, false},
      {"empty TEXT and empty BLOB", {D::text("")}, {D::blob({})}, false},
      {"the last datum differs", {D::integer(1), D::text("x")}, {D::integer(1), D::text("y")}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.x == c.y, c.equal) << c.what;
    const OwnedRow copy = c.x;
    EXPECT_EQ(copy, c.x) << c.what;
  }
}

// A copy that cannot allocate reports it as std::bad_alloc, for the caller
// that turns it into an out-of-memory error; it never ends the process, and
// the source row is left as it was.
TEST(Datum, CopyingRowsReportsAllocationFailure) {
  const OwnedRow row = {OwnedDatum::text("a longer text than fits inline"), OwnedDatum::integer(3),
                        OwnedDatum::text("another text of some length")};
  // All three rounds throw only if a copy makes at least three allocations. The later rounds fail
  // with the copy partly built.
  for (long allowed = 0; allowed < 3; ++allowed) {
    g_allocations_until_failure = allowed;
    EXPECT_THROW({ const OwnedRow copy = row; }, std::bad_alloc) << allowed;
    // Needed even though the exception was caught: the count is still 0, and the texts built for
    // the checks could not be allocated.
    g_allocations_until_failure = -1;
    EXPECT_EQ(row[0], OwnedDatum::text("a longer text than fits inline"));
    EXPECT_EQ(row.size(), 3U);
  }
}

TEST(Datum, ConvertsValuesAndBack) {
  const std::uint8_t utf16le[] = {'h', 0, 'i', 0};
  const Value text16 = Value::borrowed_text(ByteSpan(utf16le), TextEncoding::Utf16Le);
  const OwnedDatum d = OwnedDatum::from(text16);
  ASSERT_EQ(d.kind(), DatumKind::Text);
  EXPECT_EQ(d.view(), Datum::text("hi"));

  const OwnedRow row = {OwnedDatum::integer(4), OwnedDatum::real(2.5), d, OwnedDatum::null()};
  auto values = datum::owned_row_values(row);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 4u);
  EXPECT_EQ((*values)[0].as_integer(), 4);
  EXPECT_EQ((*values)[1].as_real(), 2.5);
  // The converted text does not borrow from the row, whereas borrow_row below hands out the row's
  // own bytes, so its result is valid only while the row lives and is unchanged.
  EXPECT_FALSE((*values)[2].is_borrowed());
  EXPECT_TRUE((*values)[3].is_null());
  const std::vector<Datum> borrowed = datum::borrow_row(row);
  EXPECT_EQ(borrowed[2].bytes().data(), row[2].view().bytes().data());
}

TEST(Stages, RecordOnlyWhileOnAndSaturate) {
  // While recording is off, records are dropped and clock() gives no time. elapsed() turns that
  // into 0, so timed code need not test the switch itself.
  stages::record_put_stages(false);
  StageRecord r;
  r.durations[stage::kWrite] = 10;
  r.durations[stage::kMakeRoom] = 4;
  r.writes = 1;
  r.made_room = 1;
  stages::record(r);
  stages::add_locate(3, 4);
  EXPECT_FALSE(stages::clock().has_value());
  EXPECT_EQ(stages::elapsed(std::nullopt), 0u);
  EXPECT_EQ(stages::taken().writes, 0u);
  EXPECT_EQ(stages::taken().durations[stage::kWrite], 0u);

  stages::record_put_stages(true);
  stages::record(r);
  stages::add_locate(3, 4);
  StageRecord t = stages::taken();
  EXPECT_EQ(t.durations[stage::kWrite], 10u);
  // The record never set this duration: the 10 is its write time, counted again here for a record
  // with made_room set.
  EXPECT_EQ(t.durations[stage::kMadeRoomWrites], 10u);
  EXPECT_EQ(t.durations[stage::kDeltaSearch], 3u);
  EXPECT_EQ(t.durations[stage::kSortedSearch], 4u);
  EXPECT_EQ(t.made_room, 1u);

  // 10 is already held, so a sum that wrapped would give 9 instead of staying at the largest
  // value.
  r.durations[stage::kWrite] = ~Nanos{0};
  stages::record(r);
  EXPECT_EQ(stages::taken().durations[stage::kWrite], ~Nanos{0});

  stages::record_put_stages(true);  // on again: zeroed
  EXPECT_EQ(stages::taken().writes, 0u);
  // Recording is on in this thread, yet a new thread finds it off: the switch belongs to the
  // thread that sets it.
  std::thread([] { EXPECT_FALSE(stages::recording()); }).join();
  stages::record_put_stages(false);
}

}  // namespace
}  // namespace qv::tree
