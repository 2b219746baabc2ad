/*
 * Reads and changes the schema table, whose tree is rooted at page 1, through a cursor and the
 * tree mutation calls. Reading and appending agree on one column order: type, name, table name,
 * root page, SQL. Creating an object takes a root from one of the allocators and passes it to the
 * row insert, and dropping one hands the root back to be freed. These functions keep no state
 * between calls; what they change lives in the pager.
 */
#include "catalog/ddl_schema_rows.h"

#include <limits>

#include "sqlite-btree/cursor.h"
#include "sqlite-btree/mutate.h"
#include "sqlite-btree/pager.h"
#include "sqlite-btree/trees.h"
#include "value/cast.h"

namespace qv::ddl {
namespace {

std::string_view kind_text(sqlite::SchemaKind kind) {
  switch (kind) {
    case sqlite::SchemaKind::Table: return "table";
    case sqlite::SchemaKind::Index: return "index";
    case sqlite::SchemaKind::View: return "view";
    case sqlite::SchemaKind::Trigger: return "trigger";
  }
  return "table";
}

// A header that records format 0 is treated as format 1, so records are encoded with a real format
// number even then.
std::uint32_t schema_format(const sqlite::Pager& pager) {
  return pager.header().schema_format == 0 ? 1 : pager.header().schema_format;
}

}  // namespace

PageId schema_root() { return PageId::unchecked(1); }

// Odd values only blank their own field, but a cursor or record error ends the read and is
// returned, without the rows gathered so far.
Result<std::vector<sqlite::SchemaRow>> read_schema_rows(sqlite::Pager& pager) {
  std::vector<sqlite::SchemaRow> rows;
  auto cursor = sqlite::BTreeCursor::table(1);
  ByteVec payload;
  QV_TRY(bool more, cursor.first(pager));
  while (more) {
    sqlite::SchemaRow row;
    QV_TRY(row.rowid, cursor.rowid());
    QV_TRY_VOID(cursor.payload_into(pager, Limits::defaults(), payload));
    QV_TRY(const RecordRef record, RecordRef::parse_with_limits(payload, pager.text_encoding(), Limits::defaults()));
    QV_TRY(const std::optional<std::string> type, sqlite::schema::text_column(record, 0));
    if (type) {
      const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(type->data()), type->size());
      row.kind = sqlite::schema_kind_from_text(bytes).value_or(sqlite::SchemaKind::Table);
    }
    QV_TRY(std::optional<std::string> name, sqlite::schema::text_column(record, 1));
    QV_TRY(std::optional<std::string> table, sqlite::schema::text_column(record, 2));
    QV_TRY(const Value root, record.value(3));
    QV_TRY(row.sql, sqlite::schema::text_column(record, 4));
    // Only text counts: a blob's bytes are not a name here.
    QV_TRY(const Value name_value, record.value(1));
    QV_TRY(const Value table_value, record.value(2));
    QV_TRY(const Value sql_value, record.value(4));
    row.name = name_value.is_text() && name ? std::move(*name) : std::string();
    row.tbl_name = table_value.is_text() && table ? std::move(*table) : std::string();
    if (!sql_value.is_text()) row.sql.reset();
    const std::int64_t n = cast::integer_value(root);
    // Zero and negative numbers become 0, the value that free_root takes as having no tree to
    // free.
    row.root_page = n <= 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
    rows.push_back(std::move(row));
    QV_TRY(more, cursor.next(pager));
  }
  cursor.reset();
  return rows;
}

Result<std::int64_t> insert_schema_row(sqlite::Pager& pager, sqlite::SchemaKind kind, std::string_view name,
                                       std::string_view tbl_name, std::optional<std::string_view> sql,
                                       std::uint32_t root_page) {
  auto cursor = sqlite::BTreeCursor::table(1);
  std::int64_t rowid = 1;
  QV_TRY(const bool any, cursor.last(pager));
  if (any) {
    QV_TRY(const std::int64_t last, cursor.rowid());
    // An empty table starts at rowid 1 and a last rowid of 7 gives 8; the largest rowid is not
    // incremented, as that would overflow the signed integer.
    rowid = last == std::numeric_limits<std::int64_t>::max() ? last : last + 1;
  }
  // The cursor gives up its position before the insert below changes the same tree.
  cursor.reset();
  // The order must match the field numbers 0 to 4 that read_schema_rows uses. The texts are
  // borrowed, so the caller's strings must live until the record is encoded.
  const std::vector<Value> values = {Value::borrowed_text(kind_text(kind)), Value::borrowed_text(name),
                                     Value::borrowed_text(tbl_name), Value::integer(root_page),
                                     sql ? Value::borrowed_text(*sql) : Value::null()};
  QV_TRY(const ByteVec record, record::encode_record(values, pager.text_encoding(), schema_format(pager)));
  QV_TRY_VOID(sqlite::mutate::insert_row(pager, 1, rowid, record));
  return rowid;
}

Result<std::uint32_t> bump_schema_cookie(sqlite::Pager& pager) {
  sqlite::DatabaseHeader h = pager.header();
  // The change is made on a copy of the header and takes effect through set_header, so the new
  // cookie is returned only if that succeeded.
  h.schema_cookie += 1;
  QV_TRY_VOID(pager.set_header(h));
  return h.schema_cookie;
}

Result<std::uint32_t> allocate_table_root(sqlite::Pager& pager) { return sqlite::mutate::create_table(pager); }
Result<std::uint32_t> allocate_index_root(sqlite::Pager& pager) { return sqlite::mutate::create_index(pager); }

Result<void> free_root(sqlite::Pager& pager, std::uint32_t root) {
  // Root 0 stands for an object without a tree, so freeing it succeeds and does nothing.
  if (root == 0) return {};
  if (root == 1) return fail(DbError::detailed(code::kMisuse, "the schema table cannot be dropped"));
  return sqlite::mutate::drop_tree(pager, root);
}

Result<std::uint32_t> integer_of(const RecordRef& record, std::size_t field) {
  QV_TRY(const Value v, record.value(field));
  // 4294967295 is kept, while -1 and 4294967296 both give 0, so a caller cannot tell a stored 0
  // from an unusable value. A failure to read the field is still an error.
  if (!v.is_integer() || v.as_integer() < 0 || v.as_integer() > 0xFFFFFFFFll) return 0u;
  return static_cast<std::uint32_t>(v.as_integer());
}

Result<std::string> text_of(const RecordRef& record, std::size_t field) {
  QV_TRY(const Value v, record.value(field));
  // A null, number or blob reads the same as an empty text.
  if (!v.is_text()) return std::string();
  return std::string(reinterpret_cast<const char*>(v.span().data()), v.span().size());
}

}  // namespace qv::ddl
