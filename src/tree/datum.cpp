/*
 * Orders, decodes and copies the values kept in a tree. Encoded values start with a tag byte; one
 * function measures how far such a value reaches and another decodes it, and bytes that fit no
 * value give a corruption error. Ordering and equality answer different questions: ordering ranks
 * values across kinds, equality asks for the same kind and the same bits. Owned values keep their
 * own bytes, and the row helpers turn them into borrowed views or independent Values.
 */
#include "tree/datum.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "pool/page.h"

namespace qv::tree {
namespace {

// 2^63 is exact as a double, while the largest int64 is not and would round up to it.
constexpr double kTwo63 = 9223372036854775808.0;

std::weak_ordering order_of(int c) {
  if (c < 0) return std::weak_ordering::less;
  if (c > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// The ordering class: null (and NaN) 0, numbers 1, text 2, blob 3.
int class_of(const Datum& d) {
  switch (d.kind()) {
    case DatumKind::Null: return 0;
    case DatumKind::Integer: return 1;
    // NaN compares false with everything, so it is ranked with null to keep the order consistent.
    case DatumKind::Real: return std::isnan(d.as_real()) ? 0 : 1;
    case DatumKind::Text: return 2;
    case DatumKind::Blob: return 3;
  }
  return 0;
}

// An integer against a real that is not NaN, exactly.
std::weak_ordering compare_int_real(std::int64_t i, double r) {
  // -2^63 is itself a valid int64 but 2^63 is not, hence < here and >= below. Past both tests the
  // cast is defined.
  if (r < -kTwo63) return std::weak_ordering::greater;
  if (r >= kTwo63) return std::weak_ordering::less;
  const auto t = static_cast<std::int64_t>(r);
  // Comparing as integers keeps large values exact: 2^53 + 1 against the real 2^53 is greater
  // here, though as doubles the two would be equal.
  if (i != t) return i < t ? std::weak_ordering::less : std::weak_ordering::greater;
  // Now i equals r cut toward zero, so the conversion loses nothing and only r's fraction decides:
  // 2 against 2.5 is less, -2 against -2.5 is greater.
  const auto d = static_cast<double>(i);
  if (r > d) return std::weak_ordering::less;
  if (r < d) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_bytes(ByteSpan a, ByteSpan b) {
  const std::size_t common = std::min(a.size(), b.size());
  // An empty span may have a null pointer, which memcmp must not be given even for zero bytes.
  if (common != 0) {
    const int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return order_of(c);
  }
  // When one is a prefix of the other, the shorter comes first: "ab" before "abc".
  if (a.size() == b.size()) return std::weak_ordering::equivalent;
  return a.size() < b.size() ? std::weak_ordering::less : std::weak_ordering::greater;
}

DbError corrupt(std::string detail) { return pool::page::corrupt(std::move(detail)); }

}  // namespace

bool Datum::is_nullish() const { return kind_ == DatumKind::Null || (kind_ == DatumKind::Real && std::isnan(real_)); }

Result<std::uint8_t> Datum::tag_of(ByteSpan b) {
  if (b.empty()) return fail(corrupt("tagged value has no tag byte"));
  return b[0];
}

// For null and numbers the size follows from the tag alone, and the buffer's length is not
// consulted.
Result<std::size_t> Datum::tagged_span(ByteSpan b) {
  QV_TRY(std::uint8_t tag, tag_of(b));
  switch (tag) {
    case kTagNull: return std::size_t{1};
    case kTagInteger:
    case kTagReal: return std::size_t{9};
    case kTagText:
    case kTagBlob: {
      if (b.size() < 5) return fail(corrupt("tagged string has no length"));
      const std::uint64_t n = bytes::load_le32(b.data() + 1);
      // Subtracting cannot wrap, since at least 5 bytes are known to be there. With 8 bytes, a
      // length of 3 fits and 4 is refused.
      if (b.size() - 5 < n) return fail(corrupt("tagged string runs past the buffer"));
      return static_cast<std::size_t>(5 + n);
    }
    case kTagExtent:
      if (b.size() <= 16) return fail(corrupt("tagged extent runs past the buffer"));
      return std::size_t{17};
    default: return fail(corrupt("tag byte " + std::to_string(tag) + " is not a value"));
  }
}

Result<DecodedDatum> Datum::decode_tagged(ByteSpan b) {
  // Readable values leave here; what follows mostly works out which error describes the bytes.
  if (std::optional<DecodedDatum> whole = decode_whole_value(b)) return *whole;
  QV_TRY(std::uint8_t tag, tag_of(b));
  switch (tag) {
    case kTagNull: return DecodedDatum{Datum::null(), 1};
    case kTagInteger:
    case kTagReal:
      return fail(corrupt(std::string(tag == kTagInteger ? "tagged integer" : "tagged real") +
                          " is shorter than eight bytes"));
    case kTagText:
    case kTagBlob:
      if (b.size() < 5) return fail(corrupt("tagged string has no length"));
      return fail(corrupt("tagged string runs past the buffer"));
    // tagged_span can measure this form, but its content is not in these bytes, so the caller has
    // to fetch the extent first.
    case kTagExtent:
      return fail(corrupt("this delta value is stored out of line; read the leaf's extents through the tree first"));
    default: return fail(corrupt("tag byte " + std::to_string(tag) + " is not a value"));
  }
}

std::weak_ordering Datum::compare(const Datum& a, const Datum& b) {
  const int ca = class_of(a);
  const int cb = class_of(b);
  if (ca != cb) return ca < cb ? std::weak_ordering::less : std::weak_ordering::greater;
  switch (ca) {
    case 0: return std::weak_ordering::equivalent;
    case 1:
      if (a.is_integer() && b.is_integer()) return a.integer_ <=> b.integer_;
      // Neither is NaN, as class_of put those in class 0, so neither less nor greater means equal;
      // 0.0 and -0.0 are equivalent.
      if (a.is_real() && b.is_real()) {
        if (a.real_ < b.real_) return std::weak_ordering::less;
        if (a.real_ > b.real_) return std::weak_ordering::greater;
        return std::weak_ordering::equivalent;
      }
      if (a.is_integer()) return compare_int_real(a.integer_, b.real_);
      // The helper takes the integer first, so its answer is turned round: for 2.5 against 2 it
      // says less, and the result is greater.
      return 0 <=> compare_int_real(b.integer_, a.real_);
    default: return compare_bytes(a.bytes(), b.bytes());
  }
}

// Stricter than compare: integer 1 and real 1.0 are equivalent there but not equal here.
bool operator==(const Datum& a, const Datum& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case DatumKind::Null: return true;
    case DatumKind::Integer: return a.integer_ == b.integer_;
    // By bits, a NaN equals the same NaN, and 0.0 differs from -0.0.
    case DatumKind::Real: return std::bit_cast<std::uint64_t>(a.real_) == std::bit_cast<std::uint64_t>(b.real_);
    default:
      return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }
}

OwnedDatum OwnedDatum::from_datum(const Datum& d) {
  OwnedDatum out;
  out.kind_ = d.kind();
  if (d.is_integer()) out.integer_ = d.as_integer();
  if (d.is_real()) out.real_ = d.as_real();
  if (d.has_bytes()) out.bytes_.assign(d.bytes().begin(), d.bytes().end());
  return out;
}

void OwnedDatum::assign(const Datum& d) {
  if (d.has_bytes()) {
    const ByteSpan b = d.bytes();
    const std::uint8_t* own = bytes_.data();
    // `d` may be a view of this object's own bytes, and assigning a vector from its own range is
    // undefined. If the bytes are "hello" and d views "llo", those three are moved to the front
    // and the rest is cut.
    if (!b.empty() && b.data() >= own && b.data() < own + bytes_.size()) {
      // Its own bytes (or a part of them): moved to the front, then cut.
      std::memmove(bytes_.data(), b.data(), b.size());
      bytes_.resize(b.size());
    } else {
      bytes_.assign(b.begin(), b.end());
    }
  } else {
    bytes_.clear();
  }
  kind_ = d.kind();
  // The unused number is set to zero so that nothing stays from the previous value.
  integer_ = d.is_integer() ? d.as_integer() : 0;
  real_ = d.is_real() ? d.as_real() : 0;
}

OwnedDatum OwnedDatum::from(const Value& value) {
  switch (value.storage_class()) {
    case StorageClass::Null: return OwnedDatum();
    case StorageClass::Integer: return integer(value.as_integer());
    case StorageClass::Real: return real(value.as_real());
    case StorageClass::Text: {
      OwnedDatum out;
      out.kind_ = DatumKind::Text;
      out.bytes_ = value.as_text().utf8_bytes().into_vec();
      return out;
    }
    case StorageClass::Blob: return blob(value.span());
  }
  return OwnedDatum();
}

// The bytes are copied, not taken over; the source is left as Null.
OwnedDatum OwnedDatum::from(Value&& value) {
  OwnedDatum out = from(static_cast<const Value&>(value));
  value = Value::null();
  return out;
}

namespace datum {

// The views point into `row`, which must outlive them unchanged.
std::vector<Datum> borrow_row(std::span<const OwnedDatum> row) {
  std::vector<Datum> out;
  out.reserve(row.size());
  for (const OwnedDatum& d : row) out.push_back(d.view());
  return out;
}

std::vector<Datum> borrow_row(const OwnedRow& row) { return borrow_row(std::span<const OwnedDatum>(row)); }

Result<Value> owned_value(const OwnedDatum& owned) {
  const Datum d = owned.view();
  switch (d.kind()) {
    case DatumKind::Null: return Value::null();
    case DatumKind::Integer: return Value::integer(d.as_integer());
    case DatumKind::Real: return Value::real(d.as_real());
    // Borrowed first, then made owning, so the result does not depend on `owned`.
    case DatumKind::Text: return Value::borrowed_text(d.bytes(), TextEncoding::Utf8).into_owned();
    case DatumKind::Blob: return Value::borrowed_blob(d.bytes()).into_owned();
  }
  return Value::null();
}

Result<std::vector<Value>> owned_row_values(const OwnedRow& row) {
  std::vector<Value> out;
  out.reserve(row.size());
  for (const OwnedDatum& d : row) {
    // The first value that fails ends the conversion, and no partial row is returned.
    QV_TRY(Value v, owned_value(d));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace datum
}  // namespace qv::tree
