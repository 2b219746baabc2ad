#pragma once
// The order of index keys in a SQLite file, which depends on the file's text
// encoding: BINARY compares the text bytes as stored, so in a UTF-16 file it
// compares UTF-16 bytes (a key text in another encoding is converted to the
// file's first); NOCASE, RTRIM and the other collations compare UTF-8, as
// SQLite, which defines them for UTF-8 only, converts to it for them. A
// UTF-8 file orders as the engine's own comparison does.

#include <compare>
#include <span>

#include "base/result.h"
#include "value/record.h"
#include "value/value.h"

namespace qv::sqlite::key_order {

std::weak_ordering compare_values(const Value& left, const Value& right, Collation collation,
                                  TextEncoding file_encoding);
// The record's text encoding is the file's.
Result<std::weak_ordering> compare_values_to_record(std::span<const Value> values, const RecordRef& record,
                                                    const KeyInfo& key_info);
Result<std::weak_ordering> compare_records(const RecordRef& left, const RecordRef& right, const KeyInfo& key_info);

}  // namespace qv::sqlite::key_order
