// Parsing arbitrary bytes as a record either fails cleanly or gives fields
// that decode, encode again to a record that parses to the same values, and
// compare equal to themselves. The first byte picks the text encoding.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "value/record.h"

namespace {

bool same_value(const qv::Value& a, const qv::Value& b) {
  if (a.storage_class() != b.storage_class()) return false;
  switch (a.storage_class()) {
    case qv::StorageClass::Null: return true;
    case qv::StorageClass::Integer: return a.as_integer() == b.as_integer();
    case qv::StorageClass::Real:
      return std::bit_cast<std::uint64_t>(a.as_real()) == std::bit_cast<std::uint64_t>(b.as_real());
    default: return a.text_encoding() == b.text_encoding() && a.bytes().view() == b.bytes().view();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto encoding = static_cast<qv::TextEncoding>(data[0] % 3);
  const qv::ByteSpan bytes(data + 1, size - 1);
  const auto parsed = qv::RecordRef::parse(bytes, encoding);
  if (!parsed) {
    const auto code = parsed.error().extended_code;
    if (code != qv::code::kCorrupt && code != qv::code::kTooBig) std::abort();
    return 0;
  }
  std::uint64_t end = parsed->header_length();
  for (const qv::RecordField& f : parsed->fields()) {
    if (f.offset != end) std::abort();
    end += f.length;
  }
  if (end != bytes.size()) std::abort();

  const auto values = parsed->values();
  if (!values) std::abort();
  const auto again = qv::record::encode_record(*values, encoding, 4);
  if (!again) std::abort();
  const auto reparsed = qv::RecordRef::parse(*again, encoding);
  if (!reparsed) std::abort();
  const auto values_again = reparsed->values();
  if (!values_again || values_again->size() != values->size()) std::abort();
  for (std::size_t i = 0; i < values->size(); ++i) {
    if (!same_value((*values)[i], (*values_again)[i])) std::abort();
  }
  // Encoding is canonical: a second round gives the same bytes.
  const auto third = qv::record::encode_record(*values_again, encoding, 4);
  if (!third || *third != *again) std::abort();

  qv::KeyInfo key_info{{{qv::Collation::NoCase, 1}, {qv::Collation::RTrim, 0}, {qv::Collation::Uint, 0},
                        {qv::Collation::Decimal, 1}}};
  const auto self = qv::record::compare_records(*parsed, *reparsed, key_info);
  if (!self || *self != 0) std::abort();
  const auto prefix = qv::record::compare_values_to_record(*values, *parsed, key_info);
  if (!prefix || *prefix != 0) std::abort();
  return 0;
}
