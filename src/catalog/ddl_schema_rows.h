#pragma once
// The schema table of a SQLite-format file through the pager: its rows read
// leniently, a row appended, the schema cookie bumped, the root pages of new
// objects allocated and those of dropped ones freed, and two readers of one
// record field. The caller brackets the writers in its own transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "base/result.h"
#include "sqlite-btree/schema_rows.h"
#include "value/record.h"

namespace qv::sqlite {
class Pager;
}

namespace qv::ddl {

PageId schema_root();
// An unknown type reads as a table, a name that is not text as empty, a
// root page that is not a positive integer as 0.
Result<std::vector<sqlite::SchemaRow>> read_schema_rows(sqlite::Pager& pager);
// The rowid given to the new row: one past the last.
Result<std::int64_t> insert_schema_row(sqlite::Pager& pager, sqlite::SchemaKind kind, std::string_view name,
                                       std::string_view tbl_name, std::optional<std::string_view> sql,
                                       std::uint32_t root_page);
Result<std::uint32_t> bump_schema_cookie(sqlite::Pager& pager);
Result<std::uint32_t> allocate_table_root(sqlite::Pager& pager);
Result<std::uint32_t> allocate_index_root(sqlite::Pager& pager);
Result<void> free_root(sqlite::Pager& pager, std::uint32_t root);
// An integer from 0 to 2^32 - 1, else 0.
Result<std::uint32_t> integer_of(const RecordRef& record, std::size_t field);
// A text's bytes as stored, else empty.
Result<std::string> text_of(const RecordRef& record, std::size_t field);

}  // namespace qv::ddl
