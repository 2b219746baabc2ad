#pragma once
// The rows of a SQLite file's schema table (page 1): type, name, tbl_name,
// rootpage and sql, read and checked into `SchemaRow`s, found by name, and
// the root pages they name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "value/record.h"

namespace qv::sqlite {

class Pager;

enum class SchemaKind : std::uint8_t {
  Table = 0, Index = 1, View = 2, Trigger = 3,
};

// The exact, case-sensitive type text.
Result<SchemaKind> schema_kind_from_text(ByteSpan text);

struct SchemaRow {
  SchemaKind kind = SchemaKind::Table;
  std::string name;
  std::string tbl_name;
  std::uint32_t root_page = 0;  // 0: none
  std::optional<std::string> sql;
  std::int64_t rowid = 0;
  friend bool operator==(const SchemaRow&, const SchemaRow&) = default;
};

namespace schema {

Result<std::vector<SchemaRow>> load_schema(Pager& pager);
Result<std::optional<SchemaRow>> find_object(Pager& pager, ByteSpan name);
std::vector<std::uint32_t> root_pages(std::span<const SchemaRow> rows);
// Text in any encoding, or a blob taken as UTF-8, as UTF-8; none for other values.
Result<std::optional<std::string>> text_column(const RecordRef& record, std::size_t column);
Result<SchemaRow> row_from_record(std::int64_t rowid, const RecordRef& record);

}  // namespace schema
}  // namespace qv::sqlite
