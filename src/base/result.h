#pragma once
// Results of fallible operations and the macros that propagate their errors.

#include <expected>
#include <utility>

#include "base/error.h"

namespace qv {

template <class T>
using Result = std::expected<T, DbError>;

inline std::unexpected<DbError> fail(DbError error) { return std::unexpected<DbError>(std::move(error)); }

}  // namespace qv

#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)

// QV_TRY(auto x, expr): evaluates a Result, returns its error, else binds its value.
#define QV_TRY(lhs, expr) QV_TRY_IMPL_(QV_CONCAT_(qv_try_result_, __LINE__), lhs, expr)
#define QV_TRY_IMPL_(tmp, lhs, expr)                               \
  auto tmp = (expr);                                               \
  if (!tmp) return ::std::unexpected(::std::move(tmp).error());    \
  lhs = ::std::move(*tmp)

// QV_TRY_VOID(expr): evaluates a Result<void> (or any Result) and returns its error.
#define QV_TRY_VOID(expr)                                                      \
  do {                                                                         \
    auto qv_try_void_result_ = (expr);                                         \
    if (!qv_try_void_result_) return ::std::unexpected(::std::move(qv_try_void_result_).error()); \
  } while (0)
