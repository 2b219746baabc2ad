#include "migrate/sqlite_snapshot.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/bytes.h"
#include "base/hash.h"
#include "catalog/load.h"
#include "engine/import/shadow_tables.h"
#include "exec/catalog.h"
#include "migrate/text_rules.h"
#include "remote/row_digest.h"
#include "remote/server_migration.h"
#include "value/affinity.h"

namespace qv::migrate {

namespace {

DbError snapshot_error(std::string text) { return DbError::with_text(code::kCorrupt, std::move(text)); }

}  // namespace

Result<Value> owned_value(const sqlite::OwnedValue& value) {
  using Kind = sqlite::OwnedValue::Kind;
  switch (value.kind()) {
    case Kind::Null: return Value::null();
    case Kind::Integer: return Value::integer(value.as_integer());
    case Kind::Real: return Value::real(value.as_real());
    case Kind::Text: return Value::owned_text(value.bytes());
    case Kind::Blob:
      return Value::owned_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(value.bytes().data()), value.bytes().size()));
  }
  return Value::null();
}

bool declares_virtual_table(std::string_view sql) {
  while (std::size_t n = unicode_space_at(sql)) sql.remove_prefix(n);
  return sql.size() >= 14 && ascii::equals_folded(sql.substr(0, 14), "create virtual");
}

std::vector<std::string> sqlite_virtual_table_names(const std::vector<sqlite::SchemaObject>& schema) {
  std::vector<std::string> names;
  for (const auto& object : schema) {
    if (object.type == "table" && declares_virtual_table(object.sql)) names.push_back(lower_ascii(object.name));
  }
  return names;
}

std::vector<Row> project_rows(const std::vector<Row>& rows, const std::vector<std::size_t>& positions) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    Row projected;
    projected.reserve(positions.size());
    for (std::size_t at : positions) projected.push_back(at < row.size() ? row[at] : Value::null());
    out.push_back(std::move(projected));
  }
  return out;
}

std::string encode_digest_row(const Row& row) {
  std::string out;
  remote::encode_row(row, out);
  return out;
}

std::string sorted_table_digest(const std::vector<Row>& rows) {
  std::vector<std::string> encodings;
  encodings.reserve(rows.size());
  for (const auto& row : rows) encodings.push_back(encode_digest_row(row));
  std::sort(encodings.begin(), encodings.end());
  Sha256 hasher;
  std::uint8_t count[8];
  for (int i = 0; i < 8; ++i) count[i] = static_cast<std::uint8_t>((std::uint64_t{rows.size()} >> (8 * i)) & 0xff);
  hasher.update(count);
  for (const auto& e : encodings) hasher.update({reinterpret_cast<const std::uint8_t*>(e.data()), e.size()});
  return hasher.hex();
}

Result<std::pair<SqliteTableSnapshot, std::vector<Row>>> read_sqlite_table(std::string_view path,
                                                                          sqlite::SqliteFile& file,
                                                                          const sqlite::SchemaObject& object) {
  const std::string shown = remote::path_text(std::string(path));
  auto parsed = load::table_from_create_sql(object.sql, 0, object.rootpage);
  if (!parsed) {
    return std::unexpected(snapshot_error(shown + ": the declaration of " + object.name +
                                          " did not parse: " + std::string(parsed.error().message())));
  }
  const sql::TableInfo& table = *parsed;
  Result<exec::BuiltLayout> built =
      table.without_rowid ? exec::layout::without_rowid(table) : Result<exec::BuiltLayout>(exec::layout::rowid_table(table));
  if (!built) {
    return std::unexpected(snapshot_error(shown + ": the shape of " + object.name +
                                          " could not be derived: " + std::string(built.error().message())));
  }
  const auto& layout = built->layout;
  const std::vector<sql::ColumnNumber> stored = table.record_order();
  auto read = table.without_rowid ? file.read_index(table.root, stored.size()) : file.read_table(table.root, stored.size());
  if (!read) {
    return std::unexpected(snapshot_error(shown + ": the rows of " + object.name +
                                          " could not be read: " + std::string(read.error().message())));
  }
  // Where each declared column's value sits in a row as read: the row id's
  // place for the row-id alias, a record field for a stored column.
  const std::size_t first_field = table.without_rowid ? 0 : 1;
  std::vector<std::optional<std::size_t>> source_of(table.columns.size());
  for (std::size_t k = 0; k < stored.size(); ++k) source_of[stored[k]] = first_field + k;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const auto& at = layout.column_map[c];
    if (!at) {
      source_of[c].reset();
    } else if (layout.rowid && *at == *layout.rowid && !table.without_rowid) {
      source_of[c] = 0;
    }
  }
  SqliteTableSnapshot snapshot;
  snapshot.name = object.name;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    snapshot.columns.push_back(table.columns[c].name);
    if (source_of[c]) snapshot.digest_columns.push_back(c);
  }
  std::vector<bool> realify(table.columns.size());
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    realify[c] = table.columns[c].affinity == Affinity::Real && !ascii::equals_folded(table.columns[c].declared_type, "any");
  }
  std::vector<Row> rows;
  rows.reserve(read->size());
  for (const auto& source_row : *read) {
    Row row;
    row.reserve(table.columns.size());
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      Value value;
      if (source_of[c] && *source_of[c] < source_row.size()) {
        auto owned = owned_value(source_row[*source_of[c]]);
        if (!owned) return std::unexpected(std::move(owned.error()));
        value = std::move(*owned);
      }
      if (realify[c] && value.is_integer()) value = Value::real(static_cast<double>(value.as_integer()));
      row.push_back(std::move(value));
    }
    rows.push_back(std::move(row));
  }
  snapshot.row_count = rows.size();
  snapshot.digest = sorted_table_digest(project_rows(rows, snapshot.digest_columns));
  return std::pair{std::move(snapshot), std::move(rows)};
}

Result<SqliteSnapshot> read_sqlite_snapshot(std::string_view path) {
  const std::string shown = remote::path_text(std::string(path));
  auto opened = sqlite::SqliteFile::open(path);
  if (!opened) {
    return std::unexpected(snapshot_error(shown + " could not be opened as a SQLite database: " +
                                          std::string(opened.error().message())));
  }
  auto& file = *opened;
  SqliteSnapshot snapshot;
  snapshot.path = std::string(path);
  // Page 1 as the reader sees it, the log applied: a newer header may sit in the -wal.
  if (auto first = file.pager().get_page(1)) {
    snapshot.user_version = bytes::read_u32(first->bytes(), 60).value_or(0);
    snapshot.application_id = bytes::read_u32(first->bytes(), 68).value_or(0);
  }
  auto schema = file.schema();
  if (!schema) {
    return std::unexpected(
        snapshot_error(shown + ": the schema could not be read: " + std::string(schema.error().message())));
  }
  // The tables the import leaves out as a virtual table's storage are left out here too.
  auto virtuals = engine::import::virtual_tables_of(file);
  if (!virtuals) {
    return std::unexpected(
        snapshot_error(shown + ": the schema could not be read: " + std::string(virtuals.error().message())));
  }
  for (const auto& object : *schema) {
    if (object.type != "table" || object.rootpage == 0 || object.name.starts_with("sqlite_")) continue;
    if (virtuals->is_shadow(object.name)) continue;
    QV_TRY(auto table, read_sqlite_table(path, file, object));
    snapshot.tables.push_back(std::move(table.first));
  }
  return snapshot;
}

}  // namespace qv::migrate
