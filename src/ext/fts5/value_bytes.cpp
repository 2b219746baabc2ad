/*
 * Copies a value's bytes into a string of its own, so the result does not depend on the value or
 * its temporary UTF-8 form.
 */
#include "ext/fts5/value_bytes.h"

namespace qv::vtab::fts5 {

std::string value_bytes(const Value* value) {
  if (value == nullptr) return {};
  if (value->is_blob()) return std::string(value->bytes().view());
  if (!value->is_text()) return {};
  const encoding::CowBytes utf8 = value->as_text().utf8_bytes();
  const ByteSpan span = utf8.span();
  return std::string(reinterpret_cast<const char*>(span.data()), span.size());
}

}  // namespace qv::vtab::fts5
