/*
 * Checks the table of limits and the Limits object that holds a value for each. The table part
 * ties ordinals, names, defaults and ranges together; the rest covers clamping in set, copies that
 * share one array until one changes, and arrays too short to hold each limit.
 */
#include "base/limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

TEST(Limit, RowsAreInOrdinalOrderWithTheirDefaults) {
  // Entry i belongs to ordinal i and is read below without a bounds check, so a new limit needs
  // its default added here at the matching place.
  const std::vector<std::int64_t> defaults = {1000000000, 1000000000, 2000, 1000, 2500, 500, 250000000,
                                              1000,       10,         50000, 32766, 1000, 0,   262144};
  ASSERT_EQ(Limit::all().size(), Limit::kCount);
  for (std::size_t i = 0; i < Limit::kCount; ++i) {
    const Limit limit = Limit::all()[i];
    EXPECT_EQ(limit.ordinal(), i);
    EXPECT_EQ(limit.row().ordinal, i);
    EXPECT_EQ(limit.default_value(), defaults[i]) << limit.c_name();
    EXPECT_LE(limit.minimum(), limit.default_value());
    EXPECT_LE(limit.default_value(), limit.hard_max());
    EXPECT_EQ(Limit::from_c_name(limit.c_name()), limit);
    EXPECT_EQ(Limit::from_ordinal(i), limit);
  }
  // 14 is the first ordinal past the end.
  EXPECT_EQ(Limit::from_ordinal(14), std::nullopt);
  // Names are matched with regard to case.
  EXPECT_EQ(Limit::from_c_name("sqlite_limit_length"), std::nullopt);
  EXPECT_EQ(Limit(Limit::Length).c_name(), "SQLITE_LIMIT_LENGTH");
  EXPECT_EQ(Limit(Limit::CacheSize).c_name(), "QUORVANDEL_LIMIT_CACHE_SIZE");
  EXPECT_EQ(Limit(Limit::VariableNumber).description(), "Maximum index number of any bound parameter.");
  EXPECT_EQ(Limit(Limit::Length).hard_max(), 2147483645);
}

TEST(Limits, SetClampsAndReturnsThePreviousValue) {
  struct Case {
    Limit limit;
    std::int64_t value;
    std::int64_t stored;
  };
  // Values outside a limit's range are moved to its nearest end: Column has a minimum of 1, so 0
  // is stored as 1, while SqlLength accepts 0. The first row does not fit in 32 bits, so it must
  // be clamped before any narrowing.
  const Case cases[] = {
      {Limit::Length, 5000000000, 2147483645},
      {Limit::Column, 0, 1},
      {Limit::WorkerThreads, 9, 8},
      {Limit::CacheSize, 1000000, 262144},
      {Limit::SqlLength, 0, 0},
      {Limit::FunctionArg, 999, 999},
      {Limit::ParserDepth, INT64_MAX, 2147483647},
  };
  for (const Case& c : cases) {
    Limits limits;
    EXPECT_EQ(limits.set(c.limit, c.value), c.limit.default_value()) << c.limit.c_name();
    EXPECT_EQ(limits.get(c.limit), c.stored) << c.limit.c_name();
    // The second set returns what the first one stored, not what was asked for: 8 for
    // WorkerThreads after 9.
    EXPECT_EQ(limits.set(c.limit, c.value), c.stored);
  }
}

TEST(Limits, ChangesNeverReachOtherHolders) {
  Limits a;
  Limits b = a;
  EXPECT_EQ(a.values().data(), b.values().data());  // copies share one array

  const auto* before = a.values().data();
  // A negative value only queries, so the shared array is not even copied.
  EXPECT_EQ(a.set(Limit::Attached, -1), 10);  // asking only
  EXPECT_EQ(a.values().data(), before);

  // The change must give a its own array, or b and the defaults would change with it.
  EXPECT_EQ(a.set(Limit::Attached, 3), 10);
  EXPECT_EQ(a.get(Limit::Attached), 3);
  EXPECT_EQ(b.get(Limit::Attached), 10);
  EXPECT_EQ(Limits::defaults().get(Limit::Attached), 10);
}

TEST(Limits, PermitsLengthUpToTheLengthLimit) {
  Limits limits;
  EXPECT_TRUE(limits.permits_length(1000000000));
  EXPECT_FALSE(limits.permits_length(1000000001));
  // A limit of 0 still permits the empty length.
  limits.set(Limit::Length, 0);
  EXPECT_TRUE(limits.permits_length(0));
  EXPECT_FALSE(limits.permits_length(1));
  // A negative stored value (possible only through from_values) permits only the empty length.
  EXPECT_FALSE(Limits::from_values({-5}).permits_length(1));
  EXPECT_TRUE(Limits::from_values({-5}).permits_length(0));
}

TEST(Limits, ShortArrayReadsDefaultsAndIgnoresSetsBeyondItsEnd) {
  Limits empty = Limits::from_values({});
  EXPECT_EQ(empty.get(Limit::CacheSize), 262144);
  EXPECT_TRUE(empty.permits_length(1000000000));
  EXPECT_FALSE(empty.permits_length(1000000001));
  // The array has no place for Column, so set returns the default and stores nothing; the next get
  // shows 2000 again.
  EXPECT_EQ(empty.set(Limit::Column, 5), 2000);
  EXPECT_EQ(empty.get(Limit::Column), 2000);
}

}  // namespace
}  // namespace qv
