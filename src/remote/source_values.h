#pragma once
// Server texts turned into the values a migration source delivers, by column kind.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "remote/migration_source.h"
#include "value/value.h"

namespace qv::remote {

// A PostgreSQL text-format value (absent is NULL).
Result<Value> pg_value(ColumnKind kind, std::optional<std::string_view> text);
// A MySQL text-protocol value (absent is NULL).
Result<Value> mysql_value(ColumnKind kind, std::optional<std::string_view> bytes);
// The significant decimal digits a REAL keeps exactly.
inline constexpr std::size_t kRealDigits = 15;
// A decimal text (white space around it ignored) as the number it means
// when a 64-bit integer or a REAL holds it exactly: a whole number as an
// Integer, another of at most kRealDigits significant digits as a Real.
// Nothing for other texts.
std::optional<Value> exact_number(std::string_view text);
// The precision p of a "numeric(p...)" or "decimal(p...)" type text.
std::optional<std::uint64_t> decimal_precision(std::string_view type);
// bytea's text forms (hex "\x..." or escape) decoded.
std::string pg_bytea_bytes(std::string_view text);
// An identifier in double quotes (PostgreSQL) or backticks (MySQL), the quote doubled inside.
std::string quote_identifier(std::string_view name, char quote);
// Value `index` of a row kept whole, as text: NULL or missing as empty, bad UTF-8 replaced.
std::string cell(const std::vector<std::optional<std::string>>& row, std::size_t index);
// The table's column names quoted and joined with ", ", in column order.
std::string quoted_columns(const SourceTable& table, char quote);
// The kinds of the table's columns in column order.
std::vector<ColumnKind> column_kinds(const SourceTable& table);
// Count text as an unsigned decimal, else the "did not answer a number" error for the table.
Result<std::uint64_t> count_answer(std::optional<std::string_view> text, std::string_view table);

}  // namespace qv::remote
