/*
 * Compares values and whole records in the order a file's indexes are sorted by, stopping at the
 * first column that differs. Both record comparisons go through one per-column step that applies
 * collation and direction, so a search and a record-to-record comparison agree.
 */
#include "sqlite-btree/key_order.h"

#include <algorithm>

#include "value/compare.h"

namespace qv::sqlite::key_order {
namespace {

std::weak_ordering ordered_by(const KeyInfo& key_info, std::size_t i, const Value& left, const Value& right,
                              TextEncoding file_encoding) {
  // Columns past the key info still take part, in ascending BINARY order.
  if (i >= key_info.columns.size()) return compare_values(left, right, Collation::Binary, file_encoding);
  const KeyColumn& column = key_info.columns[i];
  const std::weak_ordering o = compare_values(left, right, column.collation, file_encoding);
  // Swapping the operands reverses the result: less becomes greater, and equivalent stays as it
  // is.
  return column.descending ? 0 <=> o : o;
}

}  // namespace

std::weak_ordering compare_values(const Value& left, const Value& right, Collation collation,
                                  TextEncoding file_encoding) {
  if (collation.tag() != Collation::Binary || file_encoding == TextEncoding::Utf8 || !left.is_text() ||
      !right.is_text()) {
    return compare::compare_values(left, right, collation);
  }
  // Byte order differs between encodings: in UTF-16LE U+0100 is 00 01 and sorts before "A", 41 00,
  // while in UTF-8 it sorts after.
  const encoding::CowBytes a = encoding::convert(left.span(), left.text_encoding(), file_encoding);
  const encoding::CowBytes b = encoding::convert(right.span(), right.text_encoding(), file_encoding);
  return compare::compare_blobs(a.span(), b.span());
}

Result<std::weak_ordering> compare_values_to_record(std::span<const Value> values, const RecordRef& record,
                                                    const KeyInfo& key_info) {
  // Only the given values are compared, so a shorter list is equivalent to every record that
  // starts with it.
  for (std::size_t i = 0; i < values.size(); ++i) {
    QV_TRY(const Value b, record.value(i));
    const std::weak_ordering o = ordered_by(key_info, i, values[i], b, record.text_encoding());
    if (o != 0) return o;
  }
  return std::weak_ordering::equivalent;
}

Result<std::weak_ordering> compare_records(const RecordRef& left, const RecordRef& right, const KeyInfo& key_info) {
  const std::size_t n = std::max(left.field_count(), right.field_count());
  for (std::size_t i = 0; i < n; ++i) {
    QV_TRY(const Value a, left.value(i));
    QV_TRY(const Value b, right.value(i));
    const std::weak_ordering o = ordered_by(key_info, i, a, b, left.text_encoding());
    if (o != 0) return o;
  }
  return std::weak_ordering::equivalent;
}

}  // namespace qv::sqlite::key_order
