#include "driver/value.h"

#include <bit>

#include "driver/utf8.h"

namespace qv::driver::value {

Value Value::from_bytes_as_text(std::string bytes) {
  if (is_utf8(bytes)) return text(std::move(bytes));
  return blob(std::move(bytes));
}

Value Value::from_expr(const qv::Value& engine) {
  switch (engine.storage_class()) {
    case StorageClass::Null:
      return null();
    case StorageClass::Integer:
      return integer(engine.as_integer());
    case StorageClass::Real:
      return real(engine.as_real());
    case StorageClass::Text: {
      const ByteSpan span = engine.span();
      return from_bytes_as_text(std::string(reinterpret_cast<const char*>(span.data()), span.size()));
    }
    case StorageClass::Blob: {
      const ByteSpan span = engine.span();
      return blob(std::string(reinterpret_cast<const char*>(span.data()), span.size()));
    }
  }
  return null();
}

Result<qv::Value> Value::to_expr() const {
  switch (kind()) {
    case Kind::Null:
      return qv::Value::null();
    case Kind::Integer:
      return qv::Value::integer(as_integer());
    case Kind::Real:
      return qv::Value::real(as_real());
    case Kind::Text:
      return qv::Value::owned_text(std::string_view(bytes()));
    case Kind::Blob: {
      const std::string& b = bytes();
      return qv::Value::owned_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    }
  }
  return qv::Value::null();
}

const std::string& Value::bytes() const {
  if (kind() == Kind::Text) return std::get<3>(payload_);
  return std::get<4>(payload_).bytes;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Integer:
      return a.as_integer() == b.as_integer();
    case Value::Kind::Real:
      return std::bit_cast<std::uint64_t>(a.as_real()) == std::bit_cast<std::uint64_t>(b.as_real());
    default:
      return a.bytes() == b.bytes();
  }
}

}  // namespace qv::driver::value
