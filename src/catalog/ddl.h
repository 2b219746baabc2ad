#pragma once
// The stored text of schema objects: the canonical CREATE prefix followed by
// the user's own text from the object's name on, and the names of the indexes
// that UNIQUE and PRIMARY KEY constraints create. Pure text functions.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::ddl {

// prefix + " " + statement[start, end) with trailing tabs, line feeds,
// carriage returns, spaces and semicolons removed, and with comments after the
// statement's last token dropped. Tables, views, triggers, virtual tables.
std::string canonical_sql(std::string_view prefix, std::string_view statement, std::uint32_t start,
                          std::uint32_t end);

// As canonical_sql, but the trailing filler is blanks (form feed included)
// and then at most one semicolon. Indexes.
std::string canonical_index_sql(std::string_view prefix, std::string_view statement, std::uint32_t start,
                                std::uint32_t end);

// "sqlite_autoindex_<table>_<ordinal>", the table name copied byte for byte.
std::string automatic_index_name(std::string_view table, std::uint32_t ordinal);

}  // namespace qv::ddl
