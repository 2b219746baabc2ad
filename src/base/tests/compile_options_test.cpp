/*
 * Pins the compile option list by its size and its two ends, and checks that lookup accepts each
 * listed option bare or with one SQLITE_ prefix.
 */
#include "base/compile_options.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(CompileOptions, EveryOptionIsUsedWithOrWithoutThePrefix) {
  ASSERT_EQ(compile_options().size(), 18u);
  EXPECT_EQ(compile_options().front(), "ENGINE=quorvandel");
  EXPECT_EQ(compile_options().back(), "OMIT_SHARED_CACHE");
  for (std::string_view option : compile_options()) {
    EXPECT_TRUE(compile_option_used(option)) << option;
    EXPECT_TRUE(compile_option_used("SQLITE_" + std::string(option))) << option;
  }
}

TEST(CompileOptions, OnlyWholeCaseSensitiveNamesMatch) {
  // Near misses: a name without its value, another value, wrong case, a doubled prefix, a trailing
  // space and a shortened name must each be refused.
  const char* unused[] = {
      "",           "SQLITE_",          "SQLITE",           "ENGINE",         "ENGINE=",
      "ENGINE=sqlite", "THREADSAFE=1",  "enable_fts5",      "sqlite_ENABLE_FTS5", "Sqlite_ENABLE_FTS5",
      "SQLITE_SQLITE_ENABLE_FTS5", "ENABLE_FTS5 ", "ENABLE_FTS",  "DEFAULT_ENCODING=utf-8",
  };
  for (const char* name : unused) EXPECT_FALSE(compile_option_used(name)) << name;
}

}  // namespace
}  // namespace qv
