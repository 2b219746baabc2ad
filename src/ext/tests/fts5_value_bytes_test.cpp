// The bytes full-text functions read from a value.

#include <gtest/gtest.h>

#include <string>

#include "ext/fts5/value_bytes.h"
#include "value/encoding.h"

namespace qv::vtab::fts5 {
namespace {

// Text reads as UTF-8 and a blob byte for byte, while a null pointer, NULL, an integer and a real
// each give an empty string.
TEST(Fts5ValueBytes, OfEveryStorageClass) {
  EXPECT_EQ(value_bytes(nullptr), "");
  const Value null = Value::null();
  const Value integer = Value::integer(42);
  const Value real = Value::real(1.5);
  EXPECT_EQ(value_bytes(&null), "");
  EXPECT_EQ(value_bytes(&integer), "");
  EXPECT_EQ(value_bytes(&real), "");
  const Value text = Value::borrowed_text("h\xC3\xA9llo");
  EXPECT_EQ(value_bytes(&text), "h\xC3\xA9llo");
  // The explicit length 3 keeps the NUL and the b after it; from the bare literal the string would
  // end at a.
  const std::string blob_bytes("a\0b", 3);
  const Value blob =
      Value::borrowed_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(blob_bytes.data()), blob_bytes.size()));
  EXPECT_EQ(value_bytes(&blob), blob_bytes);
  // Two code units, low byte first: 0x0068 and 0x00E9. The second becomes the two UTF-8 bytes C3
  // A9.
  const std::string utf16le("h\0\xE9\0", 4);
  const Value text16 = Value::borrowed_text(
      ByteSpan(reinterpret_cast<const std::uint8_t*>(utf16le.data()), utf16le.size()), TextEncoding::Utf16Le);
  EXPECT_EQ(value_bytes(&text16), "h\xC3\xA9");
}

}  // namespace
}  // namespace qv::vtab::fts5
