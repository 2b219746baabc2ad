#pragma once
// Datums: the column values of tree rows. A Datum borrows its bytes (from a
// leaf page, a log payload or an owned row); an OwnedDatum owns them. Both
// order as keys sort, and both write the tagged datum encoding: one tag byte
// (0 null, 1 integer, 2 real, 3 text, 4 blob, 5 a value stored out of line)
// and its little-endian payload.

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "value/value.h"

namespace qv::tree {

enum class DatumKind : std::uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };

inline constexpr std::uint8_t kTagNull = 0;
inline constexpr std::uint8_t kTagInteger = 1;
inline constexpr std::uint8_t kTagReal = 2;
inline constexpr std::uint8_t kTagText = 3;
inline constexpr std::uint8_t kTagBlob = 4;
inline constexpr std::uint8_t kTagExtent = 5;

struct DecodedDatum;

class Datum {
 public:
  constexpr Datum() = default;
  static constexpr Datum null() { return Datum(); }
  static constexpr Datum integer(std::int64_t v) {
    Datum d;
    d.kind_ = DatumKind::Integer;
    d.integer_ = v;
    return d;
  }
  static constexpr Datum real(double v) {
    Datum d;
    d.kind_ = DatumKind::Real;
    d.real_ = v;
    return d;
  }
  static Datum text(ByteSpan bytes) { return with_bytes(DatumKind::Text, bytes); }
  static Datum text(std::string_view s) {
    return text(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  static Datum blob(ByteSpan bytes) { return with_bytes(DatumKind::Blob, bytes); }

  constexpr DatumKind kind() const { return kind_; }
  constexpr bool is_null() const { return kind_ == DatumKind::Null; }
  constexpr bool is_integer() const { return kind_ == DatumKind::Integer; }
  constexpr bool is_real() const { return kind_ == DatumKind::Real; }
  constexpr bool is_text() const { return kind_ == DatumKind::Text; }
  constexpr bool is_blob() const { return kind_ == DatumKind::Blob; }
  constexpr bool has_bytes() const { return kind_ == DatumKind::Text || kind_ == DatumKind::Blob; }
  // A NaN real is kept as a real but orders and encodes as a null.
  bool is_nullish() const;

  // Accessors; the caller checks the kind first.
  constexpr std::int64_t as_integer() const { return integer_; }
  constexpr double as_real() const { return real_; }
  ByteSpan bytes() const { return ByteSpan(data_, size_); }

  // The number of bytes encode_tagged appends.
  std::size_t tagged_size() const {
    switch (kind_) {
      case DatumKind::Null: return 1;
      case DatumKind::Integer:
      case DatumKind::Real: return 9;
      case DatumKind::Text:
      case DatumKind::Blob: return 5 + size_;
    }
    return 1;
  }
  // Appends the tag byte and payload (tags 0 to 4): the buffer grows once.
  // A number or NULL is written on the stack and appended, which costs less
  // than growing the buffer by a zeroed tail and writing over it.
  void encode_tagged(ByteVec& out) const {
    if (kind_ == DatumKind::Text || kind_ == DatumKind::Blob) {
      const std::size_t at = out.size();
      out.resize(at + tagged_size());
      write_tagged(out.data() + at);
      return;
    }
    std::uint8_t head[9];
    out.insert(out.end(), head, head + write_tagged(head));
  }
  // Writes what encode_tagged appends at `out`, which has room for
  // tagged_size() bytes, and gives that size. Kept inline: a row's payload
  // is written value by value on every put.
  std::size_t write_tagged(std::uint8_t* out) const {
    out[0] = static_cast<std::uint8_t>(kind_);
    switch (kind_) {
      case DatumKind::Null: return 1;
      case DatumKind::Integer:
      case DatumKind::Real:
        bytes::store_le64(out + 1, kind_ == DatumKind::Integer ? static_cast<std::uint64_t>(integer_)
                                                              : std::bit_cast<std::uint64_t>(real_));
        return 9;
      case DatumKind::Text:
      case DatumKind::Blob:
        bytes::store_le32(out + 1, static_cast<std::uint32_t>(size_));
        if (size_ != 0) std::memcpy(out + 5, data_, size_);
        return 5 + size_;
    }
    return 1;
  }
  // One value from the front of the slice; text and blob borrow from it.
  static Result<DecodedDatum> decode_tagged(ByteSpan bytes);
  // The bytes the value at the front takes, without decoding it (accepts tag 5).
  static Result<std::size_t> tagged_span(ByteSpan bytes);
  static Result<std::uint8_t> tag_of(ByteSpan bytes);

  // Null (and a NaN real) < numbers (exact) < text < blob; text and blob bytewise.
  static std::weak_ordering compare(const Datum& a, const Datum& b);

  // Same kind and same value (reals by bits); for tests and models.
  friend bool operator==(const Datum& a, const Datum& b);

 private:
  static Datum with_bytes(DatumKind kind, ByteSpan bytes) {
    Datum d;
    d.kind_ = kind;
    d.data_ = bytes.data();
    d.size_ = bytes.size();
    return d;
  }

  DatumKind kind_ = DatumKind::Null;
  union {
    std::int64_t integer_ = 0;
    double real_;
  };
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

struct DecodedDatum {
  Datum datum;
  std::size_t taken = 0;
};

// A number, text or blob at the front of the slice with all its bytes there,
// read in place (text and blob borrow from the slice); none for anything
// else (a null, a value out of line, damage), which decode_tagged reads or
// refuses.
inline std::optional<DecodedDatum> decode_whole_value(ByteSpan b) {
  if (b.size() >= 9 && (b[0] == kTagInteger || b[0] == kTagReal)) {
    const std::uint64_t v = bytes::load_le64(b.data() + 1);
    return DecodedDatum{b[0] == kTagInteger ? Datum::integer(static_cast<std::int64_t>(v))
                                            : Datum::real(std::bit_cast<double>(v)),
                        9};
  }
  if (b.size() >= 5 && (b[0] == kTagText || b[0] == kTagBlob)) {
    const std::uint64_t n = bytes::load_le32(b.data() + 1);
    if (b.size() - 5 < n) return std::nullopt;
    const ByteSpan body = b.subspan(5, static_cast<std::size_t>(n));
    return DecodedDatum{b[0] == kTagText ? Datum::text(body) : Datum::blob(body), static_cast<std::size_t>(5 + n)};
  }
  return std::nullopt;
}

class OwnedDatum {
 public:
  OwnedDatum() = default;
  static OwnedDatum null() { return OwnedDatum(); }
  static OwnedDatum integer(std::int64_t v) { return from_datum(Datum::integer(v)); }
  static OwnedDatum real(double v) { return from_datum(Datum::real(v)); }
  static OwnedDatum text(std::string_view s) { return from_datum(Datum::text(s)); }
  static OwnedDatum text(ByteSpan b) { return from_datum(Datum::text(b)); }
  static OwnedDatum blob(ByteSpan b) { return from_datum(Datum::blob(b)); }

  static OwnedDatum from(const Value& value);
  static OwnedDatum from(Value&& value);
  static OwnedDatum from_datum(const Datum& datum);
  // Takes the datum's value, its bytes copied into the buffer this one
  // already holds: a row refilled value by value allocates only when a value
  // outgrows its buffer. The datum may borrow this one's own bytes.
  void assign(const Datum& datum);

  DatumKind kind() const { return kind_; }
  // A datum borrowing this one's bytes.
  Datum view() const {
    switch (kind_) {
      case DatumKind::Null: return Datum::null();
      case DatumKind::Integer: return Datum::integer(integer_);
      case DatumKind::Real: return Datum::real(real_);
      case DatumKind::Text: return Datum::text(ByteSpan(bytes_));
      case DatumKind::Blob: return Datum::blob(ByteSpan(bytes_));
    }
    return Datum::null();
  }

  friend bool operator==(const OwnedDatum& a, const OwnedDatum& b) { return a.view() == b.view(); }

 private:
  DatumKind kind_ = DatumKind::Null;
  std::int64_t integer_ = 0;
  double real_ = 0;
  ByteVec bytes_;
};

using OwnedRow = std::vector<OwnedDatum>;

namespace datum {

std::vector<Datum> borrow_row(const OwnedRow& row);
std::vector<Datum> borrow_row(std::span<const OwnedDatum> row);
// An owned Value (text marked UTF-8), or the allocation error.
Result<Value> owned_value(const OwnedDatum& datum);
Result<std::vector<Value>> owned_row_values(const OwnedRow& row);

}  // namespace datum
}  // namespace qv::tree
