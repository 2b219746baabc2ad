#pragma once
// Small helpers shared by the grammar files: positions for spans and errors,
// and the limit checks that several constructs make.

#include <cstdint>
#include <string_view>

#include "base/limits.h"
#include "base/result.h"
#include "sql/parser/frame.h"

namespace qv::sql::grammar {

// The start of the current token without scanning anything: the first
// buffered token's start, or the lexer's position when nothing is buffered.
inline std::uint32_t here(const Parser& p) { return p.error_position().start; }

// From `start` to the end of the last consumed token.
inline Span through_last(const Parser& p, std::uint32_t start) { return Span::make(start, p.last_end()); }

// From `start` to the start of the current token (blanks after the construct included).
inline Span up_to_here(const Parser& p, std::uint32_t start) { return Span::make(start, here(p)); }

// A limit's current value.
inline std::int64_t limit_of(const Parser& p, Limit limit) { return p.limits().get(limit); }

// ASCII case-insensitive equality.
bool equals_ignore_case(std::string_view a, std::string_view b);

// Reads `name (, name)*` and gives the names in order.
ParseResult<std::vector<NameId>> name_list(Parser& p);

// Reads `expr (, expr)*`, each expression under the depth guard.
ParseResult<std::vector<ExprId>> expr_list(Parser& p);

// Reads `indexed-column (, indexed-column)*`.
ParseResult<std::vector<IndexedColumn>> indexed_column_items(Parser& p);

// IF NOT EXISTS and the qualified name that every CREATE form starts with.
template <class Record>
ParseResult<void> create_header(Parser& p, Record& record) {
  QV_TRY(record.if_not_exists, p.parse_if_not_exists());
  QV_TRY(QualifiedName name, p.qualified_name());
  record.database = name.schema;
  record.name = name.name;
  return {};
}

}  // namespace qv::sql::grammar
