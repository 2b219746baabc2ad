#pragma once
// The driver's values as the SQLite oracle's cells, for the driver's tests
// that compare with SQLite.

#include "base/testing/sqlite_oracle.h"
#include "driver/value.h"

namespace qv::driver::testing {

inline oracle::Cell cell_of(const value::Value& v) {
  switch (v.kind()) {
    case value::Value::Kind::Null: return oracle::Cell::null();
    case value::Value::Kind::Integer: return oracle::Cell::of_integer(v.as_integer());
    case value::Value::Kind::Real: return oracle::Cell::of_real(v.as_real());
    case value::Value::Kind::Text: return oracle::Cell::of_text(v.bytes());
    case value::Value::Kind::Blob: return oracle::Cell::of_blob(v.bytes());
  }
  return oracle::Cell::null();
}

}  // namespace qv::driver::testing
