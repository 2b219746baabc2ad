/*
 * Turns a value into the class a CAST asks for, or into the number arithmetic works on. Text and
 * blob bytes pass through one choice of encoding, then are read as REAL and INTEGER together
 * (numerify, arithmetic_number) or as just one of them (real_value, integer_value). cast_value
 * lets NULL out first, sends numeric targets to those readers and relies on affinity::stringify to
 * write numbers as text. No state is kept between calls.
 */
#include "value/cast.h"

#include "value/numeric.h"

namespace qv::cast {
namespace {

// Text in its own encoding, blobs as UTF-8.
TextEncoding reading_encoding(const Value& value) {
  return value.is_text() ? value.text_encoding() : TextEncoding::Utf8;
}

// Zero is tested apart, so 0.0 and -0.0 both become INTEGER 0 whatever real_same_as_int says about
// them.
Value integer_if_exact(double r) {
  const std::int64_t i = affinity::real_to_integer(r);
  if (r == 0.0 || numeric::real_same_as_int(i, r)) return Value::integer(i);
  return Value::real(r);
}

// A text or blob read both as a REAL and as an INTEGER, with the REAL's classification.
struct NumberReading {
  numeric::AtofResult real;
  numeric::AtoiResult integer;
  int c;
};

NumberReading read_number(const Value& value) {
  const TextEncoding enc = reading_encoding(value);
  NumberReading n{numeric::atof(value.span(), enc), numeric::atoi64(value.span(), enc), 0};
  n.c = n.real.classification();
  return n;
}

}  // namespace

Value numerify(const Value& value) {
  if (!value.has_bytes()) return value;
  const NumberReading n = read_number(value);
  // When the integer reading is not accepted, the REAL one may still collapse to INTEGER: a
  // reading of 3.0 ends as INTEGER 3, while 3.5 stays REAL.
  if ((n.c == 0 || n.c == 1) && n.integer.code <= numeric::kAtoiTrailing) return Value::integer(n.integer.value);
  return integer_if_exact(n.real.value);
}

Value arithmetic_number(const Value& value) {
  if (!value.has_bytes()) return value;
  const NumberReading n = read_number(value);
  // Stricter than numerify: classification 1 needs an exact integer reading, and a whole REAL such
  // as 3.0 is returned as REAL rather than collapsed.
  if ((n.c == 0 && n.integer.code <= numeric::kAtoiTrailing) || (n.c == 1 && n.integer.code == numeric::kAtoiExact)) {
    return Value::integer(n.integer.value);
  }
  return Value::real(n.real.value);
}

double real_value(const Value& value) {
  switch (value.storage_class()) {
    case StorageClass::Integer: return static_cast<double>(value.as_integer());
    case StorageClass::Real: return value.as_real();
    case StorageClass::Text:
    case StorageClass::Blob: return numeric::atof(value.span(), reading_encoding(value)).value;
    default: return 0.0;
  }
}

std::int64_t integer_value(const Value& value) {
  switch (value.storage_class()) {
    case StorageClass::Integer: return value.as_integer();
    case StorageClass::Real: return affinity::real_to_integer(value.as_real());
    case StorageClass::Text:
    case StorageClass::Blob: return numeric::atoi64(value.span(), reading_encoding(value)).value;
    default: return 0;
  }
}

Result<Value> cast_value(Value value, Affinity target, TextEncoding encoding) {
  if (value.is_null()) return value;
  switch (target) {
    case Affinity::Blob:
      if (value.is_blob()) return value;
      if (value.is_text()) {
        if (value.text_encoding() == encoding) return Value::blob_bytes(value.bytes());
        const encoding::CowBytes converted = encoding::convert(value.span(), value.text_encoding(), encoding);
        // The converted bytes belong to a local that dies at the end of this block, so the blob
        // needs its own copy.
        QV_TRY(Bytes owned, Bytes::owned(converted.span()));
        return Value::blob_bytes(std::move(owned));
      } else {
        QV_TRY(Value text, affinity::stringify(std::move(value), encoding));
        return Value::blob_bytes(text.bytes());
      }
    case Affinity::Text:
      if (value.is_text()) return value;
      // The blob's bytes are only relabelled as text in the requested encoding; nothing is
      // converted or checked here.
      if (value.is_blob()) return Value::text_bytes(value.bytes(), encoding);
      return affinity::stringify(std::move(value), encoding);
    case Affinity::Integer:
      if (value.is_integer()) return value;
      return Value::integer(integer_value(value));
    case Affinity::Real:
      if (value.is_real()) return value;
      return Value::real(real_value(value));
    case Affinity::Numeric:
    case Affinity::FlexNum: return numerify(value);
  }
  return value;
}

}  // namespace qv::cast
