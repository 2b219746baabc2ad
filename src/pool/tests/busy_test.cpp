/*
 * Checks how the busy timeout is chosen and how a wait for a lock is paced. The first two tests
 * fix the environment through EnvScope, then read the default timeout with and without an override
 * around a callback. The LockWait tests hand in `record` as the sleeper, so the waits are noted in
 * the shared `sleeps` vector and no real time is spent. That vector outlives a test, so it is
 * cleared before its contents are compared.
 */
#include "pool/busy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <thread>
#include <vector>

namespace qv::pool {
namespace {

// Sets or clears the variable for one test and puts the old value back.
class EnvScope {
 public:
  explicit EnvScope(const char* value) {
    // The text is copied because a later setenv or unsetenv may invalidate the pointer getenv
    // gave.
    if (const char* old = std::getenv("QUORVANDEL_BUSY_TIMEOUT")) old_ = old;
    if (value) {
      setenv("QUORVANDEL_BUSY_TIMEOUT", value, 1);
    } else {
      unsetenv("QUORVANDEL_BUSY_TIMEOUT");
    }
  }
  ~EnvScope() {
    if (old_) {
      setenv("QUORVANDEL_BUSY_TIMEOUT", old_->c_str(), 1);
    } else {
      unsetenv("QUORVANDEL_BUSY_TIMEOUT");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(BusyTimeout, EnvironmentVariable) {
  struct Case {
    const char* value;
    std::uint64_t want;
  } cases[] = {
      {" 250\t", 250},        {"+7", 7},    {"-7", 5000},     {"12ms", 5000},   {"", 5000},
      {"   ", 5000},          {"+", 5000},  {"++7", 5000},    {"0", 0},         {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 5000},     {"\xC2\xA0" "42\xE3\x80\x80", 42},  // no-break and ideographic spaces
      {"\xFF" "42", 5000},    {"4 2", 5000}, {nullptr, 5000},
  };
  for (const auto& c : cases) {
    EnvScope env(c.value);
    EXPECT_EQ(file::default_busy_millis(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(BusyTimeout, OverrideIsPerThreadAndRestored) {
  EnvScope env("250");
  EXPECT_EQ(file::default_busy_millis(), 250u);
  file::with_open_busy_millis(9, [] {
    EXPECT_EQ(file::default_busy_millis(), 9u);
    // Joined while the override of 9 is in force, so reading 250 here shows that the override
    // belongs to the calling thread.
    std::thread other([] { EXPECT_EQ(file::default_busy_millis(), 250u); });
    other.join();
    // Nested overrides come back to the outer one.
    auto inner = file::with_open_busy_millis(3, []() -> Result<int> { return fail(DbError::primary(PrimaryCode::Busy)); });
    EXPECT_FALSE(inner);
    EXPECT_EQ(file::default_busy_millis(), 9u);
  });
  EXPECT_FALSE(file::open_busy_millis());
  EXPECT_EQ(file::default_busy_millis(), 250u);

  struct Thrown {};
  EXPECT_THROW(file::with_open_busy_millis(4, []() -> int { throw Thrown{}; }), Thrown);
  EXPECT_FALSE(file::open_busy_millis());
  // Zero counts as an override: the answer is 0, not the 250 from the environment.
  EXPECT_EQ(file::with_open_busy_millis(0, [] { return file::default_busy_millis(); }), 0u);
}

std::vector<std::uint64_t> sleeps;
void record(std::uint64_t ms) { sleeps.push_back(ms); }

// A sleep is not trimmed to the budget. With 200, the sleeps up to 32 add to 63, then 113 and 163
// are still below it, so a third 50 ends the wait at 213. The lock is tried once before the first
// sleep and once after each, hence one more try than sleeps.
TEST(LockWait, ScheduleDoublesToFiftyAndCountsSleeps) {
  struct Case {
    std::uint64_t budget;
    std::vector<std::uint64_t> want;
  } cases[] = {
      {0, {}},
      {1, {1}},
      {30, {1, 2, 4, 8, 16}},
      {200, {1, 2, 4, 8, 16, 32, 50, 50, 50}},
  };
  for (const auto& c : cases) {
    sleeps.clear();
    int tries = 0;
    auto got = wait_for_lock(c.budget, [&]() -> Result<bool> { ++tries; return false; }, &record);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_EQ(sleeps, c.want) << c.budget;
    EXPECT_EQ(tries, static_cast<int>(c.want.size()) + 1);
  }
  // A budget of 30 ends after 31 ms of sleep.
  LockWait wait(30, &record);
  while (wait.pause()) {
  }
  EXPECT_EQ(wait.waited(), 31u);
}

TEST(LockWait, StopsOnSuccessOrError) {
  sleeps.clear();
  int tries = 0;
  auto got = wait_for_lock(1000, [&]() -> Result<bool> { return ++tries == 3; }, &record);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(sleeps, (std::vector<std::uint64_t>{1, 2}));

  auto failed = wait_for_lock(1000, [&]() -> Result<bool> { return fail(DbError(code::kIoerrLock)); }, &record);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().extended_code, code::kIoerrLock);

  // An extra per sleep counts toward the time waited.
  sleeps.clear();
  // The extra is added to each step: 1 + 2, then 2 + 2, makes 7, which is past 5, so the third
  // pause is refused without sleeping.
  LockWait wait(5, &record);
  ASSERT_TRUE(wait.pause(2));
  ASSERT_TRUE(wait.pause(2));
  EXPECT_FALSE(wait.pause(2));
  EXPECT_EQ(sleeps, (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(wait.waited(), 7u);
}

}  // namespace
}  // namespace qv::pool
