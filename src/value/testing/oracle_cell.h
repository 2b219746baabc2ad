#pragma once
// Engine values and the SQLite oracle's cells, one into the other, so that a
// differential test compares both sides' results as cells (and feeds SQLite's
// values to the engine). Header-only: only differential tests include it,
// and they link the oracle.

#include <string>

#include "base/testing/sqlite_oracle.h"
#include "value/value.h"

namespace qv::oracle {

// The value's storage class and content; a TEXT in any encoding becomes UTF-8,
// as SQLite reports texts.
inline Cell cell_of(const Value& v) {
  switch (v.storage_class()) {
    case StorageClass::Integer: return Cell::of_integer(v.as_integer());
    case StorageClass::Real: return Cell::of_real(v.as_real());
    case StorageClass::Text: {
      const encoding::CowBytes utf8 = v.as_text().utf8_bytes();
      return Cell::of_text(std::string_view(reinterpret_cast<const char*>(utf8.span().data()), utf8.size()));
    }
    case StorageClass::Blob: return Cell::of_blob(v.bytes().view());
    case StorageClass::Null: break;
  }
  return Cell::null();
}

// An owned engine value holding a copy of the cell.
inline Value value_of(const Cell& c) {
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
  switch (c.type) {
    case Type::Integer: return Value::integer(c.integer);
    case Type::Real: return Value::real(c.real);
    case Type::Text: return *Value::owned_text(bytes);
    case Type::Blob: return *Value::owned_blob(bytes);
    case Type::Null: break;
  }
  return Value::null();
}

}  // namespace qv::oracle
