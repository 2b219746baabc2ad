/*
 * Reads the schema table by walking the b-tree rooted at page 1 and turns its records into checked
 * rows. load_schema and find_object share one walk and differ in the visitor they pass, which can
 * stop it early. Each row goes through row_from_record, which reports a malformed one as
 * corruption instead of skipping it. root_pages then works on the loaded rows alone, without the
 * pager.
 */
#include "sqlite-btree/schema_rows.h"

#include <algorithm>

#include "base/limits.h"
#include "sqlite-btree/cursor.h"
#include "sqlite-btree/errors.h"
#include "sqlite-btree/pager.h"
#include "vfs/path.h"

namespace qv::sqlite {
namespace {

// The result is a view of the same bytes, so it must not outlive them.
std::string_view as_chars(ByteSpan bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The text inside double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // The cast keeps bytes of 0x80 and above, which are negative where char is signed, from being
    // taken for control characters.
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string_view kind_word(SchemaKind kind) { return kind == SchemaKind::View ? "view" : "trigger"; }

// Walks the schema table, handing each row's rowid and record to `visit`,
// which answers whether to go on.
template <class Visit>
Result<void> walk_schema(Pager& pager, Visit&& visit) {
  BTreeCursor cursor = BTreeCursor::table(1);
  // One buffer is filled again for each row, so a visitor has to copy what it wants to keep.
  ByteVec payload;
  QV_TRY(bool more, cursor.first(pager));
  while (more) {
    QV_TRY(const std::int64_t rowid, cursor.rowid());
    QV_TRY_VOID(cursor.payload_into(pager, Limits::defaults(), payload));
    QV_TRY(const RecordRef record, RecordRef::parse_with_limits(payload, pager.text_encoding(), Limits::defaults()));
    QV_TRY(const bool go_on, visit(rowid, record));
    // Stopping here also avoids moving the cursor on, so errors in later rows do not surface.
    if (!go_on) break;
    QV_TRY(more, cursor.next(pager));
  }
  cursor.reset();
  return {};
}

}  // namespace

Result<SchemaKind> schema_kind_from_text(ByteSpan text) {
  const std::string_view t = as_chars(text);
  if (t == "table") return SchemaKind::Table;
  if (t == "index") return SchemaKind::Index;
  if (t == "view") return SchemaKind::View;
  if (t == "trigger") return SchemaKind::Trigger;
  return fail(corrupt("a schema row of unknown type " + quoted(utf8::lossy(t))));
}

namespace schema {

Result<std::optional<std::string>> text_column(const RecordRef& record, std::size_t column) {
  QV_TRY(const Value v, record.value(column));
  if (v.is_text()) {
    const encoding::CowBytes utf8 = encoding::to_utf8(v.span(), v.text_encoding());
    return std::optional<std::string>(utf8::lossy(as_chars(utf8.span())));
  }
  if (v.is_blob()) return std::optional<std::string>(utf8::lossy(as_chars(v.span())));
  // NULL and numbers give an empty result, not an error. The caller decides whether the column may
  // lack text.
  return std::optional<std::string>{};
}

// Checks the columns in order and fails at the first bad one. Type, name and table name are
// required, while the root page and sql may be NULL.
Result<SchemaRow> row_from_record(std::int64_t rowid, const RecordRef& record) {
  // Extra columns are accepted and ignored; only fewer than five is an error.
  if (record.field_count() < 5) {
    return fail(corrupt("a schema row with " + std::to_string(record.field_count()) + " columns rather than five"));
  }
  SchemaRow row;
  row.rowid = rowid;
  QV_TRY(const std::optional<std::string> type, text_column(record, 0));
  if (!type) return fail(corrupt("a schema row whose type column is not text"));
  QV_TRY(row.kind, schema_kind_from_text(ByteSpan(reinterpret_cast<const std::uint8_t*>(type->data()), type->size())));
  QV_TRY(std::optional<std::string> name, text_column(record, 1));
  if (!name) return fail(corrupt("a schema row whose name is not text"));
  row.name = std::move(*name);
  QV_TRY(std::optional<std::string> table, text_column(record, 2));
  if (!table) return fail(corrupt("a schema row whose tbl_name is not text"));
  row.tbl_name = std::move(*table);
  QV_TRY(const Value root, record.value(3));
  if (root.is_integer()) {
    const std::int64_t n = root.as_integer();
    // The range is checked before the cast below, which would otherwise turn 4294967297 into page
    // 1.
    if (n < 0 || n > 0xFFFFFFFFll) return fail(corrupt("a schema row with root page " + std::to_string(n)));
    // Views and triggers have no b-tree of their own, so only 0 or NULL is accepted for them.
    if (n != 0 && (row.kind == SchemaKind::View || row.kind == SchemaKind::Trigger)) {
      return fail(corrupt("a " + std::string(kind_word(row.kind)) + " named " + row.name + " with a root page"));
    }
    row.root_page = static_cast<std::uint32_t>(n);
  } else if (!root.is_null()) {
    // Integer and NULL are already ruled out, which leaves blob as the last case.
    const char* type_name = root.is_real() ? "real" : root.is_text() ? "text" : "blob";
    return fail(corrupt(std::string("a schema row whose root page is ") + type_name));
  }
  // SQLite stores NULL here for the indexes it creates itself, so a missing text is kept as an
  // empty optional.
  QV_TRY(row.sql, text_column(record, 4));
  return row;
}

Result<std::vector<SchemaRow>> load_schema(Pager& pager) {
  std::vector<SchemaRow> rows;
  QV_TRY_VOID(walk_schema(pager, [&](std::int64_t rowid, const RecordRef& record) -> Result<bool> {
    QV_TRY(SchemaRow row, row_from_record(rowid, record));
    rows.push_back(std::move(row));
    return true;
  }));
  return rows;
}

// Returns the first row whose name matches exactly, including case, or nothing. Only the matching
// row is fully checked, so a malformed row before it does not fail the search as it would in
// load_schema.
Result<std::optional<SchemaRow>> find_object(Pager& pager, ByteSpan name) {
  std::optional<SchemaRow> found;
  QV_TRY_VOID(walk_schema(pager, [&](std::int64_t rowid, const RecordRef& record) -> Result<bool> {
    QV_TRY(const std::optional<std::string> n, text_column(record, 1));
    // A row whose name is not text cannot match and is passed over.
    if (!n || as_chars(name) != *n) return true;
    QV_TRY(found, row_from_record(rowid, record));
    return false;
  }));
  return found;
}

std::vector<std::uint32_t> root_pages(std::span<const SchemaRow> rows) {
  std::vector<std::uint32_t> out;
  for (const SchemaRow& r : rows) {
    // Zero means the object has no root page.
    if (r.root_page != 0) out.push_back(r.root_page);
  }
  std::sort(out.begin(), out.end());
  // unique removes only neighbouring duplicates, hence the sort before it. Roots 5, 0, 2 and 5
  // come out as 2 and 5.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace schema
}  // namespace qv::sqlite
