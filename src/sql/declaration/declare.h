#pragma once
// Exact readers of the values PRAGMA statements and virtual-table
// declarations carry: 32-bit and 64-bit integers, on/off words and argument
// texts read the way SQLite reads them. None of them fails: every input has
// an answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/bound/bound_directive.h"
#include "sql/bound/schema_info.h"
#include "sql/declaration/declared_column.h"

namespace qv::sql::declare {

// A signed 32-bit integer, decimal or (without a minus sign) 0x hexadecimal;
// trailing bytes are ignored; none when the text does not start with one or
// the value does not fit.
std::optional<std::int32_t> sqlite_int32(std::string_view text);
// sqlite_int32, 0 where it gives none.
std::int32_t sqlite_atoi(std::string_view text);
// A signed 64-bit integer and whether the text was exactly one, in range.
// Out-of-range decimal values saturate; hexadecimal ones wrap.
std::pair<std::int64_t, bool> sqlite_integer(std::string_view text);
// The level of an on/off word (on, yes, true 1; no, off, false 0; full 2,
// extra 3 unless `booleans_only`) or of a number; `fallback` otherwise.
std::uint8_t sqlite_safety_level(std::string_view text, bool booleans_only, std::uint8_t fallback);
bool sqlite_boolean(std::string_view text, bool fallback);

// The text of a PRAGMA value: a name's bytes, or the text of a literal
// (possibly signed); the empty text for any other expression.
std::string argument_text(const PragmaArgument& argument);
std::string expression_text(const BoundExpr& expr);
bool argument_boolean(const PragmaArgument& argument);
// A signed decimal integer alone (white space around it allowed); 0 otherwise.
std::int64_t argument_integer(const PragmaArgument& argument);

// Catalog column descriptions of the columns a module declares.
std::vector<ColumnInfo> declared_columns(const std::vector<DeclaredColumn>& columns);

// The longest prefix of hex digits.
std::string leading_hex_digits(std::string_view text);
// The decimal digits after the leading zeros (empty for none: "000" too).
std::string leading_decimal_digits(std::string_view text);

}  // namespace qv::sql::declare
