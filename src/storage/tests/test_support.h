#pragma once
// Helpers shared by the tests of the SQLite-format storage layer.

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace qv::sqlite::test {

// The sentence an error carries: its message when one replaces the standard
// text, else its detail.
inline std::string text_of(const DbError& e) {
  if (e.context_ptr() && e.context_ptr()->message) return *e.context_ptr()->message;
  return std::string(e.detail());
}

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<no error>") : text_of(r.error());
}

#define QV_ASSERT_OK(expr)                                                       \
  do {                                                                           \
    const auto& qv_ok_ = (expr);                                                 \
    ASSERT_TRUE(qv_ok_.has_value()) << ::qv::sqlite::test::text_of(qv_ok_.error()); \
  } while (0)

#define QV_EXPECT_FAILS_WITH(expr, code_, text_)                                         \
  do {                                                                                   \
    const auto& qv_r_ = (expr);                                                          \
    ASSERT_FALSE(qv_r_.has_value()) << "expected: " << (text_);                         \
    EXPECT_EQ(qv_r_.error().code(), (code_));                                            \
    EXPECT_EQ(::qv::sqlite::test::text_of(qv_r_.error()), std::string(text_));           \
  } while (0)

}  // namespace qv::sqlite::test
