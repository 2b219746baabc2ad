#pragma once
// The driver's own value: null, a 64-bit integer, a real, text (always valid
// UTF-8, NULs allowed) or bytes. It always owns its bytes. The variant's
// index is its number wherever a value crosses an interface.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "value/value.h"

namespace qv::driver::value {

struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };

  Value() = default;
  static Value null() { return Value(); }
  static Value integer(std::int64_t v) { return Value(Payload(std::in_place_index<1>, v)); }
  static Value real(double v) { return Value(Payload(std::in_place_index<2>, v)); }
  // The caller vouches for UTF-8; bytes of unknown form go through from_bytes_as_text.
  static Value text(std::string utf8) { return Value(Payload(std::in_place_index<3>, std::move(utf8))); }
  static Value blob(std::string bytes) { return Value(Payload(std::in_place_index<4>, Blob{std::move(bytes)})); }
  // Text when the bytes are valid UTF-8, else a blob of the same bytes.
  static Value from_bytes_as_text(std::string bytes);

  // An engine value: text taken by its stored bytes, whatever encoding it records.
  static Value from_expr(const qv::Value& engine);
  // Becomes what from_expr makes of the engine value, copying its bytes into
  // the buffer this value holds when it is of the same kind.
  void assign_expr(const qv::Value& engine);
  // Becomes that value in place: text or bytes are copied into the buffer
  // this value holds when it is of the same kind, as a bound value is again
  // and again between runs.
  void set_null() { payload_.emplace<0>(); }
  void set_integer(std::int64_t v) { payload_.emplace<1>(v); }
  void set_real(double v) { payload_.emplace<2>(v); }
  // Becomes what from_bytes_as_text makes of the bytes.
  void assign_bytes_as_text(std::string_view bytes);
  void assign_blob(std::string_view bytes);
  // Whether to_expr would make a value equal to the engine value: of the same
  // kind, the same number bit for bit, the same bytes (text as UTF-8).
  bool binds_as(const qv::Value& engine) const;
  // The same variant as an engine value owning its bytes; fails only out of memory.
  Result<qv::Value> to_expr() const;

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  std::int64_t as_integer() const { return std::get<1>(payload_); }
  double as_real() const { return std::get<2>(payload_); }
  // The text's or blob's bytes.
  const std::string& bytes() const;

  // Reals compare bit for bit, so NaN equals NaN and 0.0 differs from -0.0.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Payload = std::variant<Null, std::int64_t, double, std::string, Blob>;
  explicit Value(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

}  // namespace qv::driver::value
