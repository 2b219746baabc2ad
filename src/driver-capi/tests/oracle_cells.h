#pragma once
// A value of a rows handle as the SQLite oracle's cell, for the C
// interface's tests that compare with SQLite.

#include <cstdint>
#include <string>

#include "base/testing/sqlite_oracle.h"
#include "driver-capi/quorvandel.h"

namespace qv::capi_test {

inline oracle::Cell cell_at(quorvandel_rows* rows, std::uint64_t r, std::uint64_t c) {
  switch (quorvandel_value_type(rows, r, c)) {
    case QUORVANDEL_INTEGER: return oracle::Cell::of_integer(quorvandel_value_int(rows, r, c));
    case QUORVANDEL_REAL: return oracle::Cell::of_real(quorvandel_value_real(rows, r, c));
    case QUORVANDEL_TEXT:
    case QUORVANDEL_BLOB: {
      std::uint64_t n = 0;
      const void* p = quorvandel_value_bytes(rows, r, c, &n);
      const std::string bytes(static_cast<const char*>(p), n);
      return quorvandel_value_type(rows, r, c) == QUORVANDEL_TEXT ? oracle::Cell::of_text(bytes)
                                                                 : oracle::Cell::of_blob(bytes);
    }
    default: return oracle::Cell::null();
  }
}

}  // namespace qv::capi_test
