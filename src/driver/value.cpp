/*
 * Converts between the driver's Value and the engine's qv::Value and compares the two. Bytes
 * coming in as text pass a UTF-8 check and become a blob of the same bytes when they fail it,
 * which keeps the rule that held text is valid. The assign functions overwrite a value in place,
 * so a value that is set repeatedly with one kind keeps its buffer.
 */
#include "driver/value.h"

#include <bit>
#include <string>
#include <string_view>
#include <variant>

#include "driver/utf8.h"

namespace qv::driver::value {

Value Value::from_bytes_as_text(std::string bytes) {
  if (is_utf8(bytes)) return text(std::move(bytes));
  return blob(std::move(bytes));
}

Value Value::from_expr(const qv::Value& engine) {
  Value out;
  out.assign_expr(engine);
  return out;
}

namespace {

// The bytes in the payload's string of that index, its buffer reused when
// the payload holds one already.
template <std::size_t I, typename Payload>
void assign_bytes(Payload& payload, std::string_view bytes) {
  if (auto* held = std::get_if<I>(&payload)) {
    // Alternative 3 is the string itself, while alternative 4 is a Blob that wraps one.
    if constexpr (I == 3) held->assign(bytes);
    else held->bytes.assign(bytes);
  } else {
    // The new string is built before emplace destroys the old alternative, so bytes may even view
    // what this value holds now.
    payload.template emplace<I>(std::string(bytes));
  }
}

// Text when the bytes are UTF-8, else a blob of them, into the payload.
template <typename Payload>
void assign_as_text(Payload& payload, std::string_view bytes) {
  if (is_utf8(bytes)) assign_bytes<3>(payload, bytes);
  else assign_bytes<4>(payload, bytes);
}

}  // namespace

void Value::assign_expr(const qv::Value& engine) {
  switch (engine.storage_class()) {
    case StorageClass::Null: payload_.emplace<0>(); return;
    case StorageClass::Integer: payload_.emplace<1>(engine.as_integer()); return;
    case StorageClass::Real: payload_.emplace<2>(engine.as_real()); return;
    case StorageClass::Text: {
      const std::string_view bytes = engine.bytes().view();
      // Text that is not UTF-8 comes out as a blob of the same bytes.
      assign_as_text(payload_, bytes);
      return;
    }
    case StorageClass::Blob: assign_bytes<4>(payload_, engine.bytes().view()); return;
  }
  // Reached only for a storage class outside the enumeration, which becomes null so that no old
  // content stays behind.
  payload_.emplace<0>();
}

// The shortcut holds for text only, since held text is already known to be valid. A held blob with
// the same bytes is checked again.
void Value::assign_bytes_as_text(std::string_view bytes) {
  // Text bound again as it was is left as it is, without checking its form again.
  if (const std::string* held = std::get_if<3>(&payload_); held && *held == bytes) return;
  assign_as_text(payload_, bytes);
}

void Value::assign_blob(std::string_view bytes) { assign_bytes<4>(payload_, bytes); }

bool Value::binds_as(const qv::Value& engine) const {
  switch (kind()) {
    case Kind::Null: return engine.is_null();
    case Kind::Integer: return engine.is_integer() && engine.as_integer() == as_integer();
    case Kind::Real:
      return engine.is_real() &&
             std::bit_cast<std::uint64_t>(engine.as_real()) == std::bit_cast<std::uint64_t>(as_real());
    case Kind::Text:
      // The encoding is compared as well because equal bytes can be different text: 61 62 is "ab"
      // in UTF-8 but a single code unit in UTF-16.
      return engine.is_text() && engine.text_encoding() == TextEncoding::Utf8 && engine.bytes().view() == bytes();
    case Kind::Blob: return engine.is_blob() && engine.bytes().view() == bytes();
  }
  return false;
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
      // The size is passed along with the pointer, so zero bytes inside the blob are kept.
      return qv::Value::owned_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    }
  }
  return qv::Value::null();
}

// For text and blobs only: on any other kind std::get throws std::bad_variant_access. The
// reference is good until the value is changed or destroyed.
const std::string& Value::bytes() const {
  if (kind() == Kind::Text) return std::get<3>(payload_);
  return std::get<4>(payload_).bytes;
}

bool operator==(const Value& a, const Value& b) {
  // Values of different kinds are never equal: not the integer 1 and the real 1.0, nor text and a
  // blob with the same bytes.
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
