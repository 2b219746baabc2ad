/*
 * Checks the built-in collations, comparison across text encodings, NOCASE key bytes, the
 * process-wide table of custom comparators, and the registry that maps names to versioned
 * collations. Custom registrations persist from one test to the next, so the tests compare ids
 * with each other and do not expect fixed numbers. The replaced operator new and delete serve the
 * out-of-memory test, which makes each allocation of a registration fail in turn; with the
 * failpoint unset they just pass through to malloc and free.
 */
#include "value/collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// This program's allocations, with a failpoint: the n-th allocation from the
// moment it is set on a thread throws std::bad_alloc (0: none).
namespace {
// Counts down and stays at 0 once it has fired, so a positive rest after a call means that the
// call made fewer allocations than were asked for. Other threads keep their own count and are not
// disturbed.
thread_local int t_failing_allocation = 0;
}
// malloc(0) may return null, which would look like a failure here, so a request for no bytes asks
// for one.
void* operator new(std::size_t size) {
  if (t_failing_allocation > 0 && --t_failing_allocation == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Out of line, so that no caller sees free() meet a pointer from new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced too, because memory from malloc must go back through free
// whichever form the compiler picks.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qv {
namespace {

// Borrows the characters. A plain literal ends at its first zero byte, so inputs with an embedded
// zero need the sv suffix.
ByteSpan span_of(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Reduces an ordering to -1, 0 or 1, so that the expected result of a swapped comparison is simply
// the negated number.
int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

TEST(Collation, BuiltInOrders) {
  using namespace std::string_view_literals;
  // NOCASE stops at a zero byte shared by both sides and then compares total lengths, so 5 bytes
  // against 5 are equal whatever follows the zero. Decimal reads a sign, digits and a fraction but
  // no exponent, so 1e5 counts as 1. Uint compares runs of digits as numbers, putting file10 after
  // file9. The long digit strings exceed 64 bits and must still compare exactly.
  struct Case {
    Collation collation;
    std::string_view a;
    std::string_view b;
    int expected;
  } cases[] = {
      {Collation::Binary, "abc", "abd", -1},
      {Collation::Binary, "ab", "abc", -1},
      {Collation::Binary, "a", "A", 1},
      {Collation::Binary, "\xC3\xA9", "z", 1},  // bytes compare unsigned
      {Collation::Binary, "", "", 0},

      {Collation::NoCase, "ABC", "abc", 0},
      {Collation::NoCase, "abc", "ABD", -1},
      {Collation::NoCase, "[", "a", -1},  // '[' (0x5B) against folded 'a' (0x61), not 'A' (0x41)
      {Collation::NoCase, "ab\0xy"sv, "AB\0zq"sv, 0},
      {Collation::NoCase, "ab\0x"sv, "ab\0zq"sv, -1},  // stopped at the shared 0: the shorter is less
      {Collation::NoCase, "ab\0"sv, "ab\x01"sv, -1},
      {Collation::NoCase, "\xC3\xA9", "\xC3\x89", 1},  // é and É are not folded
      {Collation::NoCase, "abc", "ABCD", -1},

      {Collation::RTrim, "ab  ", "ab", 0},
      {Collation::RTrim, "a\x01", "a ", 1},  // trailing spaces do not count
      {Collation::RTrim, "a\x01", "a", 1},
      {Collation::RTrim, "ab ", "ab\t", -1},
      {Collation::RTrim, "ab c", "ab", 1},
      {Collation::RTrim, " ", "", 0},
      {Collation::RTrim, " a", "a", -1},  // only trailing spaces

      {Collation::Decimal, "1.50", "01.5", 0},
      {Collation::Decimal, "-0", "0", 0},
      {Collation::Decimal, "-2", "-1.5", -1},
      {Collation::Decimal, "10", "9", 1},
      {Collation::Decimal, " +3", "3", 0},
      {Collation::Decimal, "\v3", "3", -1},  // vertical tab is not skipped: no digits, zero
      {Collation::Decimal, "1e5", "1", 0},
      {Collation::Decimal, "abc", "-0.000", 0},
      {Collation::Decimal, "-1", "abc", -1},
      {Collation::Decimal, "0.001", "0.0009", 1},
      {Collation::Decimal, "1.25", "1.3", -1},
      {Collation::Decimal, "-1.25", "-1.3", 1},
      {Collation::Decimal, "2.", "2", 0},
      {Collation::Decimal, "2.x", "2", 0},
      {Collation::Decimal, "123456789012345678901234567890", "123456789012345678901234567889.99", 1},

      {Collation::Uint, "file10", "file9", 1},
      {Collation::Uint, "x007", "x7", 0},
      {Collation::Uint, "a", "a0", -1},
      {Collation::Uint, "10", "10a", -1},
      {Collation::Uint, "a10b", "a10c", -1},
      {Collation::Uint, "", "0", -1},
      {Collation::Uint, "99999999999999999999999", "100000000000000000000000", -1},
      {Collation::Uint, "1", "a", -1},
      {Collation::Uint, "B", "a", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(c.collation.compare_bytes(span_of(c.a), span_of(c.b))), c.expected)
        << c.collation.display_name() << " '" << c.a << "' vs '" << c.b << "'";
    // Swapping the sides must flip the sign, or sorting with the collation would depend on the
    // order of the arguments.
    EXPECT_EQ(sign(c.collation.compare_bytes(span_of(c.b), span_of(c.a))), -c.expected)
        << c.collation.display_name() << " mirrored '" << c.a << "' vs '" << c.b << "'";
  }
}

// The three strings that broke RTRIM's transitivity when the common part was
// compared before trailing spaces: x = y must put x and y on the same side of z.
TEST(Collation, RTrimIsTransitive) {
  const Collation rtrim = Collation::RTrim;
  const ByteSpan x = span_of("a"), y = span_of("a "), z = span_of("a\x01");
  EXPECT_EQ(sign(rtrim.compare_bytes(x, y)), 0);
  // Both signs are -1: without its trailing space y is just a, which is shorter than z. Comparing
  // bytes before trimming would set 0x20 against 0x01 and put y after z, while x stayed before it.
  EXPECT_EQ(sign(rtrim.compare_bytes(x, z)), sign(rtrim.compare_bytes(y, z)));
}

TEST(Collation, NamesAndTextInOtherEncodings) {
  EXPECT_EQ(Collation::from_name("NoCase"), Collation(Collation::NoCase));
  EXPECT_EQ(Collation::from_name("UINT"), Collation(Collation::Uint));
  EXPECT_EQ(Collation::from_name("BINARY"), Collation(Collation::Binary));
  // Names match in any case but only as a whole, so a trailing space makes the name unknown.
  EXPECT_FALSE(Collation::from_name("nocase ").has_value());
  EXPECT_FALSE(Collation::from_name("").has_value());
  const std::string names[] = {Collation(Collation::Binary).display_name(), Collation(Collation::NoCase).display_name(),
                               Collation(Collation::RTrim).display_name(), Collation(Collation::Decimal).display_name(),
                               Collation(Collation::Uint).display_name(), Collation::custom(0xFFFFFFF0).display_name()};
  EXPECT_EQ(std::vector<std::string>(std::begin(names), std::end(names)),
            (std::vector<std::string>{"BINARY", "NOCASE", "RTRIM", "decimal", "uint", "CUSTOM"}));

  // "Ab" in UTF-16LE against "aB" in UTF-16BE under NOCASE, and "b" in UTF-8.
  const std::uint8_t le[] = {'A', 0, 'b', 0};
  const std::uint8_t be[] = {0, 'a', 0, 'B'};
  EXPECT_EQ(sign(collation::compare_text(le, TextEncoding::Utf16Le, be, TextEncoding::Utf16Be, Collation::NoCase)), 0);
  EXPECT_EQ(sign(collation::compare_text(le, TextEncoding::Utf16Le, span_of("b"), TextEncoding::Utf8,
                                         Collation::Binary)),
            -1);
}

// Output is appended, so the 0xEE already there survives, and only ASCII letters are folded. If
// the text holds a zero byte, the key ends at that zero, followed by the full length in eight
// bytes, high byte first. For Ab, zero, Cd that is a, b, 0 and then 5, which matches how NOCASE
// compares such texts; the result is then true.
TEST(Collation, NocaseKeyBytes) {
  using namespace std::string_view_literals;
  ByteVec out{0xEE};
  EXPECT_FALSE(collation::nocase_key_bytes(span_of("AbZ\xC3\x89"), out));
  EXPECT_EQ(out, (ByteVec{0xEE, 'a', 'b', 'z', 0xC3, 0x89}));
  out.clear();
  EXPECT_TRUE(collation::nocase_key_bytes(span_of("Ab\0Cd"sv), out));
  EXPECT_EQ(out, (ByteVec{'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 5}));
}

// Registering a name again adds a second entry and leaves the first alone, so collations already
// handed out keep their comparator.
TEST(CustomCollation, RegisteredComparatorsAreCalledAndNamed) {
  const Collation reverse = *collation::register_custom(
      "reverse_test", [](ByteSpan a, ByteSpan b) { return Collation(Collation::Binary).compare_bytes(b, a); });
  const Collation again = *collation::register_custom("reverse_test", [](ByteSpan, ByteSpan) {
    return std::weak_ordering::equivalent;
  });
  ASSERT_EQ(reverse.tag(), Collation::Custom);
  ASSERT_EQ(again.tag(), Collation::Custom);
  EXPECT_NE(reverse.id(), again.id());
  EXPECT_EQ(reverse.display_name(), "reverse_test");
  EXPECT_EQ(collation::custom_name(again.id()), "reverse_test");
  EXPECT_EQ(sign(reverse.compare_bytes(span_of("a"), span_of("b"))), 1);
  EXPECT_EQ(sign(again.compare_bytes(span_of("a"), span_of("b"))), 0);

  // An id with no entry compares as BINARY.
  EXPECT_FALSE(collation::custom_name(0xFFFFFFF0).has_value());
  EXPECT_EQ(sign(Collation::custom(0xFFFFFFF0).compare_bytes(span_of("a"), span_of("b"))), -1);
}

// A comparator may itself register and compare: no lock is held during the
// call. Registration and lookup from several threads at once keep every id.
TEST(CustomCollation, ReentrantAndConcurrent) {
  const Collation inner = *collation::register_custom(
      "inner_test", [](ByteSpan a, ByteSpan b) { return Collation(Collation::NoCase).compare_bytes(a, b); });
  // Each call of this comparator adds another entry to the table, so the threads below grow it
  // through their comparisons as well as their own registrations.
  const Collation outer = *collation::register_custom("outer_test", [inner](ByteSpan a, ByteSpan b) {
    (void)collation::register_custom("from_inside_test", nullptr);
    return inner.compare_bytes(a, b);
  });
  EXPECT_EQ(sign(outer.compare_bytes(span_of("ABC"), span_of("abc"))), 0);
  // A registered empty callable compares as BINARY.
  const Collation empty = *collation::register_custom("empty_test", nullptr);
  EXPECT_EQ(sign(empty.compare_bytes(span_of("B"), span_of("a"))), -1);

  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  // Sized before the threads start, so each thread appends to its own inner vector without a lock.
  std::vector<std::vector<std::uint32_t>> ids(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        // Says greater even for identical strings, which BINARY never does, so a lookup that
        // missed the entry and fell back would be noticed.
        const Collation c = *collation::register_custom(name, [](ByteSpan, ByteSpan) {
          return std::weak_ordering::greater;
        });
        ids[t].push_back(c.id());
        if (c.compare_bytes(span_of("a"), span_of("a")) != std::weak_ordering::greater) ++wrong;
        if (collation::custom_name(c.id()) != name) ++wrong;
        if (outer.compare_bytes(span_of("x"), span_of("X")) != 0) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::vector<std::uint32_t> all;
  for (const auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  // Sorting brings equal ids together, so one pass over neighbours finds any id handed out twice.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// Every allocation of a registration may fail: each failure is NOMEM and
// leaves the table as it was, so what was registered before still compares
// and the next registration succeeds.
TEST(CustomCollation, AllocationFailureIsOutOfMemory) {
  const auto reverse = [](ByteSpan a, ByteSpan b) { return Collation(Collation::Binary).compare_bytes(b, a); };
  const Collation before = *collation::register_custom("before_nomem_test", reverse);
  int failures = 0;
  // Fails the first allocation, then the second, and so on, until a registration finishes before
  // reaching the failpoint. If it makes three allocations, n = 4 leaves the counter at 1 and ends
  // the loop.
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 20) << "a registration that never stops allocating";
    t_failing_allocation = n;
    const Result<Collation> r = collation::register_custom("nomem_test", reverse);
    const bool failed = t_failing_allocation == 0;
    // Has to be cleared before the checks below, which may allocate themselves.
    t_failing_allocation = 0;
    if (!failed) {
      ASSERT_TRUE(r.has_value());
      break;
    }
    ++failures;
    ASSERT_FALSE(r.has_value()) << "allocation " << n;
    EXPECT_EQ(r.error().extended_code, code::kNoMem);
    EXPECT_EQ(r.error().to_string(), "out of memory");
    EXPECT_EQ(sign(before.compare_bytes(span_of("a"), span_of("b"))), 1);
    EXPECT_EQ(collation::custom_name(before.id()), "before_nomem_test");
  }
  EXPECT_GT(failures, 0);
  const Result<Collation> after = collation::register_custom("after_nomem_test", reverse);
  ASSERT_TRUE(after.has_value());
  // One id went to the nomem_test registration that succeeded and the next to this one, so the
  // failed attempts used up none.
  EXPECT_EQ(after->id(), before.id() + 2);
  EXPECT_EQ(collation::custom_name(after->id()), "after_nomem_test");
}

// One counter serves the whole registry: the five defaults take versions 1 to 5, and each define
// takes the next, whether the name is new or not. Redefining NOCASE replaces its entry, so the
// size stays 5, the listed spelling becomes nocase, and anything that remembered an older version
// is no longer current. Names are listed in an order that ignores case.
TEST(CollationRegistry, DefaultsAndRedefinition) {
  CollationRegistry registry;
  EXPECT_EQ(registry.version(), 5u);
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"BINARY", "decimal", "NOCASE", "RTRIM", "uint"}));
  ASSERT_NE(registry.get("Decimal"), nullptr);
  EXPECT_EQ(registry.get("Decimal")->version, 4u);
  EXPECT_EQ(registry.get("Decimal")->collation, Collation(Collation::Decimal));
  EXPECT_EQ(registry.get("missing"), nullptr);

  EXPECT_EQ(registry.define("nocase", Collation::Binary), 6u);
  EXPECT_EQ(registry.size(), 5u);
  EXPECT_EQ(registry.get("NOCASE")->collation, Collation(Collation::Binary));
  EXPECT_EQ(registry.get("NOCASE")->version, 6u);
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"BINARY", "decimal", "nocase", "RTRIM", "uint"}));
  EXPECT_TRUE(registry.is_current("NoCase", 6));
  EXPECT_FALSE(registry.is_current("NoCase", 2));
  EXPECT_FALSE(registry.is_current("missing", 6));
  EXPECT_EQ(registry.define("mine", Collation::custom(3)), 7u);
  EXPECT_EQ(registry.size(), 6u);
}

}  // namespace
}  // namespace qv
