/*
 * Reads the tables of a SQLite file and reduces each one to a row count and a digest that does not
 * depend on row order. read_stored parses the declaration, fetches the raw rows and works out
 * where each declared column sits in them; column_value then turns one stored field into a Value.
 * read_sqlite_snapshot goes through snapshot_table, which digests borrowed values and drops the
 * rows, while read_sqlite_table also returns the rows as owned values. Both paths end in
 * SortedDigest, so equal contents give equal digests.
 */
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

// The callers put the cause's message into the text, but the cause's own error code is replaced by
// the corrupt code.
DbError snapshot_error(std::string text) { return DbError::with_text(code::kCorrupt, std::move(text)); }

}  // namespace

// Text and blobs become owned values here, unlike in column_value, which borrows. No column is
// known at this point, so an integer stays an integer even if it came from a REAL column.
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
  // 14 is the length of the phrase, with exactly one space between the words. CREATE VIRTUAL TABLE
  // passes in upper or lower case; CREATE TABLE does not.
  return sql.size() >= 14 && ascii::equals_folded(sql.substr(0, 14), "create virtual");
}

// The names come back in lower case, so a lookup has to fold its own name first.
std::vector<std::string> sqlite_virtual_table_names(const std::vector<sqlite::SchemaObject>& schema) {
  std::vector<std::string> names;
  for (const auto& object : schema) {
    if (object.type == "table" && declares_virtual_table(object.sql)) names.push_back(lower_ascii(object.name));
  }
  return names;
}

// Columns come out in the order of the positions: a row a, b, c with positions 2, 0 gives c, a. A
// position past the end of a short row gives NULL, so the results share one width.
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

std::string encode_digest_row(std::span<const Value> row) {
  std::string out;
  remote::encode_row(row, out);
  return out;
}

// Encodings are laid end to end in one buffer and only their starts are kept; a row ends where the
// next begins. Encodings of 20 and 24 bytes give starts 0 and 20. The first row sets the width,
// and one row of another width turns same_width_ off for good.
void SortedDigest::add(std::span<const Value> row) {
  if (starts_.empty()) width_ = row.size();
  same_width_ = same_width_ && row.size() == width_;
  remote::encode_row(row, scratch_);
  starts_.push_back(bytes_.size());
  bytes_ += scratch_;
}

// Hashes the row count and then the encodings in byte order, so the order of the add calls does
// not matter but duplicate rows do count. With no rows, the hash covers eight zero bytes.
std::string SortedDigest::finish() {
  const std::size_t n = starts_.size();
  auto encoding = [&](std::size_t i) {
    const std::size_t start = starts_[i];
    const std::size_t end = i + 1 < n ? starts_[i + 1] : bytes_.size();
    return std::string_view(bytes_).substr(start, end - start);
  };
  // Rows of one width share their first 8 bytes, so the 8 after them, read
  // big-endian (zeros past the end), order most pairs without a byte compare.
  const std::size_t key_at = same_width_ ? 8 : 0;
  // Sorting moves these small entries and leaves the encodings where they are in the buffer.
  struct Entry {
    std::uint64_t key;
    std::size_t index;
  };
  std::vector<Entry> order(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto e = encoding(i);
    std::uint64_t key = 0;
    for (std::size_t b = 0; b < 8; ++b) {
      // The first byte ends up highest, so comparing keys as numbers agrees with comparing bytes:
      // 01 02 followed by the end gives 0x0102000000000000.
      key = (key << 8) | (key_at + b < e.size() ? static_cast<std::uint8_t>(e[key_at + b]) : 0);
    }
    order[i] = {key, i};
  }
  std::sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key < b.key;
    // Equal keys may still hide a difference further on, or a zero byte against a missing one, so
    // the full encodings decide. Rows that tie here are identical, so their order cannot change
    // the digest.
    return encoding(a.index) < encoding(b.index);
  });
  Sha256 hasher;
  std::uint8_t count[8];
  // The count is written low byte first whatever the machine's byte order: 258 gives 02 01 and six
  // zeros.
  for (int i = 0; i < 8; ++i) count[i] = static_cast<std::uint8_t>((std::uint64_t{n} >> (8 * i)) & 0xff);
  hasher.update(count);
  for (const Entry& entry : order) {
    auto e = encoding(entry.index);
    hasher.update({reinterpret_cast<const std::uint8_t*>(e.data()), e.size()});
  }
  return hasher.hex();
}

std::string sorted_table_digest(const std::vector<Row>& rows) {
  SortedDigest digest;
  for (const auto& row : rows) digest.add(row);
  return digest.finish();
}

namespace {

// A table's declaration read and its stored rows taken from the file, with
// where each declared column's value sits in a stored row.
struct StoredTable {
  SqliteTableSnapshot snapshot;
  // For each declared column, its index in a stored row, or nothing when the file holds no value
  // for it.
  std::vector<std::optional<std::size_t>> source_of;
  // Marks the columns whose stored integers stand for reals: SQLite saves a whole number in a REAL
  // column as an integer to save space.
  std::vector<bool> realify;
  std::vector<std::vector<sqlite::OwnedValue>> rows;
};

Result<StoredTable> read_stored(std::string_view path, sqlite::SqliteFile& file, const sqlite::SchemaObject& object) {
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
  // A WITHOUT ROWID table is kept in an index b-tree, so it needs the other reader, and its rows
  // have no rowid in front.
  auto read = table.without_rowid ? file.read_index(table.root, stored.size()) : file.read_table(table.root, stored.size());
  if (!read) {
    return std::unexpected(snapshot_error(shown + ": the rows of " + object.name +
                                          " could not be read: " + std::string(read.error().message())));
  }
  StoredTable out;
  out.rows = std::move(*read);
  // The row id's place for the row-id alias, a record field for a stored column.
  const std::size_t first_field = table.without_rowid ? 0 : 1;
  out.source_of.resize(table.columns.size());
  // Stored fields follow the record order, which can differ from the declared order. In a rowid
  // table with columns a and b stored in that order, a maps to 1 and b to 2, since 0 is the rowid.
  for (std::size_t k = 0; k < stored.size(); ++k) out.source_of[stored[k]] = first_field + k;
  out.realify.resize(table.columns.size());
  out.snapshot.name = object.name;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const auto& at = layout.column_map[c];
    if (!at) {
      out.source_of[c].reset();
    } else if (layout.rowid && *at == *layout.rowid && !table.without_rowid) {
      // A rowid alias takes its value from the rowid in front, because SQLite leaves NULL in the
      // record field of such a column.
      out.source_of[c] = 0;
    }
    const auto& column = table.columns[c];
    out.realify[c] = column.affinity == Affinity::Real && !ascii::equals_folded(column.declared_type, "any");
    out.snapshot.columns.push_back(column.name);
    // Columns without a stored value stay out of the digest but keep their place in the column
    // list.
    if (out.source_of[c]) out.snapshot.digest_columns.push_back(c);
  }
  out.snapshot.row_count = out.rows.size();
  return out;
}

// The declared column's value of a stored row, borrowed from it.
Value column_value(const StoredTable& table, const std::vector<sqlite::OwnedValue>& row, std::size_t c) {
  const auto& at = table.source_of[c];
  if (!at || *at >= row.size()) return Value::null();
  const sqlite::OwnedValue& v = row[*at];
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(v.bytes().data()), v.bytes().size());
  switch (v.kind()) {
    case sqlite::OwnedValue::Kind::Null: return Value::null();
    case sqlite::OwnedValue::Kind::Integer:
      // In a REAL column a stored 3 becomes 3.0; otherwise the digest would depend on how the
      // number was packed.
      return table.realify[c] ? Value::real(static_cast<double>(v.as_integer())) : Value::integer(v.as_integer());
    case sqlite::OwnedValue::Kind::Real: return Value::real(v.as_real());
    case sqlite::OwnedValue::Kind::Text: return Value::borrowed_text(bytes);
    case sqlite::OwnedValue::Kind::Blob: return Value::borrowed_blob(bytes);
  }
  return Value::null();
}

// Reads the table and digests its stored columns, the rows let go at the end.
Result<SqliteTableSnapshot> snapshot_table(std::string_view path, sqlite::SqliteFile& file,
                                           const sqlite::SchemaObject& object) {
  QV_TRY(StoredTable table, read_stored(path, file, object));
  SortedDigest digest;
  std::vector<Value> projected;
  for (const auto& row : table.rows) {
    // One vector serves the whole table. Its values borrow from the row, which is fine because add
    // encodes them before the next pass clears it.
    projected.clear();
    for (std::size_t c : table.snapshot.digest_columns) projected.push_back(column_value(table, row, c));
    digest.add(projected);
  }
  table.snapshot.digest = digest.finish();
  // The move is spelled out because returning a member of a local object would otherwise copy it.
  return std::move(table.snapshot);
}

}  // namespace

Result<std::pair<SqliteTableSnapshot, std::vector<Row>>> read_sqlite_table(std::string_view path,
                                                                          sqlite::SqliteFile& file,
                                                                          const sqlite::SchemaObject& object) {
  QV_TRY(StoredTable table, read_stored(path, file, object));
  std::vector<Row> rows;
  rows.reserve(table.rows.size());
  for (const auto& stored : table.rows) {
    Row row;
    row.reserve(table.source_of.size());
    for (std::size_t c = 0; c < table.source_of.size(); ++c) {
      // The stored rows die with this function, so borrowed text and blobs have to become owned
      // before they are returned.
      QV_TRY(Value owned, column_value(table, stored, c).into_owned());
      row.push_back(std::move(owned));
    }
    rows.push_back(std::move(row));
  }
  // The returned rows hold the declared columns, with NULL where nothing is stored, but the digest
  // covers just the stored ones, as in snapshot_table.
  table.snapshot.digest = sorted_table_digest(project_rows(rows, table.snapshot.digest_columns));
  return std::pair{std::move(table.snapshot), std::move(rows)};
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
    // In the SQLite header the user version is at byte 60 and the application id at byte 68, both
    // big-endian.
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
    // A root page of 0 marks a virtual table, which has no b-tree of its own to read; the sqlite_
    // prefix is reserved for SQLite's internal tables.
    if (object.type != "table" || object.rootpage == 0 || object.name.starts_with("sqlite_")) continue;
    if (virtuals->is_shadow(object.name)) continue;
    // One table that cannot be read fails the whole snapshot, so a partial one is not returned.
    QV_TRY(auto table, snapshot_table(path, file, object));
    snapshot.tables.push_back(std::move(table));
  }
  return snapshot;
}

}  // namespace qv::migrate
