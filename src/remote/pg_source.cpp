// The PostgreSQL connection's operations as a migration source.

#include <map>

#include "base/utf8.h"
#include "remote/errors.h"
#include "remote/pg_connection.h"
#include "remote/pg_wire.h"
#include "remote/source_values.h"
#include "remote/text_numbers.h"

namespace qv::remote {

namespace {

// One name serves each table in turn, so read_rows must close the cursor before the next DECLARE.
constexpr std::string_view kCursor = "quorvandel_migrate_cursor";
constexpr std::uint64_t kFetchSize = 10000;

// Six columns that schema() reads by position, sorted so that a table's columns come in their
// declared order. Only ordinary tables count; attnum > 0 leaves out system columns, and dropped
// columns stay in pg_attribute, so they must be filtered.
constexpr std::string_view kColumnQuery =
    "SELECT n.nspname, c.relname, a.attname, a.atttypid::text, CASE WHEN a.attnotnull THEN 't' ELSE 'f' END, "
    "pg_catalog.format_type(a.atttypid, a.atttypmod) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
    "n.oid = c.relnamespace JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid WHERE c.relkind = 'r' AND a.attnum "
    "> 0 AND NOT a.attisdropped AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE "
    "'pg\\_toast%' AND n.nspname NOT LIKE 'pg\\_temp%' ORDER BY n.nspname, c.relname, a.attnum";

// Unnesting indkey WITH ORDINALITY keeps the key's own order: a key on (b, a) gives b, then a,
// whatever the order of the table's columns.
constexpr std::string_view kKeyQuery =
    "SELECT n.nspname, c.relname, a.attname FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid = "
    "i.indrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace CROSS JOIN LATERAL unnest(i.indkey) WITH "
    "ORDINALITY AS k(attnum, ord) JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum WHERE "
    "i.indisprimary AND c.relkind = 'r' AND n.nspname NOT IN ('pg_catalog', 'information_schema') ORDER BY "
    "n.nspname, c.relname, k.ord";

// Kind and name of objects that schema() does not report. Primary-key indexes are left out because
// the key travels with its table, and internal triggers because they implement constraints such as
// the foreign keys listed here.
constexpr std::string_view kObjectQuery =
    "SELECT CASE c.relkind WHEN 'v' THEN 'view' WHEN 'm' THEN 'materialized view' WHEN 'S' THEN 'sequence' WHEN 'f' "
    "THEN 'foreign table' WHEN 'p' THEN 'partitioned table' ELSE c.relkind::text END, n.nspname || '.' || c.relname "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('v', "
    "'m', 'S', 'f', 'p') AND n.nspname NOT IN ('pg_catalog', 'information_schema') UNION ALL SELECT 'trigger', "
    "n.nspname || '.' || c.relname || '.' || t.tgname FROM pg_catalog.pg_trigger t JOIN pg_catalog.pg_class c ON "
    "c.oid = t.tgrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE NOT t.tgisinternal AND "
    "n.nspname NOT IN ('pg_catalog', 'information_schema') UNION ALL SELECT CASE WHEN i.indisunique THEN 'unique "
    "index' ELSE 'index' END, n.nspname || '.' || ic.relname FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class ic "
    "ON ic.oid = i.indexrelid JOIN pg_catalog.pg_class c ON c.oid = i.indrelid JOIN pg_catalog.pg_namespace n ON "
    "n.oid = c.relnamespace WHERE NOT i.indisprimary AND c.relkind = 'r' AND n.nspname NOT IN ('pg_catalog', "
    "'information_schema') AND n.nspname NOT LIKE 'pg\\_toast%' UNION ALL SELECT CASE o.contype WHEN 'f' THEN "
    "'foreign key' ELSE 'check constraint' END, n.nspname || '.' || c.relname || '.' || o.conname FROM "
    "pg_catalog.pg_constraint o JOIN pg_catalog.pg_class c ON c.oid = o.conrelid JOIN pg_catalog.pg_namespace n ON "
    "n.oid = c.relnamespace WHERE o.contype IN ('f', 'c') AND c.relkind = 'r' AND n.nspname NOT IN ('pg_catalog', "
    "'information_schema') ORDER BY 1, 2";

// The numbers are the type OIDs PostgreSQL fixes for its built-in types, such as 23 for int4 and
// 1700 for numeric. Types created in the database, unlisted types and an unreadable OID fall back
// to Text.
ColumnKind pg_kind(std::string_view oid_text) {
  auto oid = parse_unsigned_decimal(oid_text);
  if (!oid || *oid > UINT32_MAX) return ColumnKind::Text;
  switch (*oid) {
    case 20: case 21: case 23: case 24: case 26: case 28: case 29:
      return ColumnKind::Integer;
    case 700: case 701:
      return ColumnKind::Real;
    case 16:
      return ColumnKind::Boolean;
    case 17:
      return ColumnKind::Blob;
    case 790: case 1700:
      return ColumnKind::Numeric;
    default:
      return ColumnKind::Text;
  }
}

// Both parts are quoted, so mixed case survives, and the schema is named, so the search path plays
// no part.
std::string qualified_name(const SourceTable& table) {
  return quote_identifier(table.schema, '"') + "." + quote_identifier(table.name, '"');
}

}  // namespace

Result<std::vector<SourceTable>> PgConnection::schema() {
  PgRowCollector columns;
  QV_TRY_VOID(pg_simple_query(stream, kColumnQuery, pg_collect_rows(columns)));
  PgRowCollector keys;
  QV_TRY_VOID(pg_simple_query(stream, kKeyQuery, pg_collect_rows(keys)));
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> key_columns;
  // Rows arrive in key order, so appending keeps it.
  for (const auto& row : keys.rows) key_columns[{cell(row, 0), cell(row, 1)}].push_back(cell(row, 2));
  std::vector<SourceTable> tables;
  for (const auto& row : columns.rows) {
    std::string schema_name = cell(row, 0), table_name = cell(row, 1);
    SourceColumn column{cell(row, 2), cell(row, 5), cell(row, 4) != "t", pg_kind(cell(row, 3))};
    // A numeric with more digits than a REAL keeps exactly stays exact decimal text.
    if (column.kind == ColumnKind::Numeric) {
      // For numeric(38,10) the 38 decides; with no precision to read, the column stays Numeric.
      auto precision = decimal_precision(column.source_type);
      if (precision && *precision > kRealDigits) column.kind = ColumnKind::Text;
    }
    // Looked up afresh for each row, because emplace_back below may move the tables and leave an
    // older pointer dangling.
    SourceTable* found = nullptr;
    for (auto& table : tables) {
      if (table.schema == schema_name && table.name == table_name) found = &table;
    }
    if (found == nullptr) {
      SourceTable table;
      table.schema = schema_name;
      table.name = table_name;
      // public.orders becomes orders, while sales.orders becomes sales__orders.
      table.target_name = schema_name == "public" ? table_name : schema_name + "__" + table_name;
      if (auto key = key_columns.find({schema_name, table_name}); key != key_columns.end()) {
        table.primary_key = key->second;
      }
      found = &tables.emplace_back(std::move(table));
    }
    found->columns.push_back(std::move(column));
  }
  return tables;
}

Result<std::uint64_t> PgConnection::count_rows(const SourceTable& table) {
  PgRowCollector answer;
  QV_TRY_VOID(pg_simple_query(stream, "SELECT count(*) FROM " + qualified_name(table), pg_collect_rows(answer)));
  std::optional<std::string_view> value;
  if (!answer.rows.empty() && !answer.rows[0].empty() && answer.rows[0][0]) value = *answer.rows[0][0];
  return count_answer(value, table.name);
}

// Reads through a server-side cursor in batches of kFetchSize, converting each row and passing it
// straight to the receiver. The cursor needs an open transaction, which connect_postgres has
// begun.
Result<std::uint64_t> PgConnection::read_rows(const SourceTable& table, const RowReceiver& receiver) {
  std::string column_list = quoted_columns(table, '"');
  std::vector<ColumnKind> kinds = column_kinds(table);
  PgRowCollector ignored;
  QV_TRY_VOID(pg_simple_query(stream,
                              "DECLARE " + std::string(kCursor) + " NO SCROLL CURSOR FOR SELECT " + column_list +
                                  " FROM " + qualified_name(table),
                              pg_collect_rows(ignored)));
  std::vector<Value> values;
  PgReceiver convert = [&](const std::vector<PgColumn>&, PgRow row) -> Result<void> {
    // One buffer serves all rows; the next row overwrites it.
    values.clear();
    for (std::size_t i = 0; i < row.size(); ++i) {
      // A value beyond the table's known columns is read as text.
      QV_TRY(auto value, pg_value(i < kinds.size() ? kinds[i] : ColumnKind::Text, row[i]));
      values.push_back(std::move(value));
    }
    return receiver(values);
  };
  std::string fetch = "FETCH FORWARD " + std::to_string(kFetchSize) + " FROM " + std::string(kCursor);
  std::string close = "CLOSE " + std::string(kCursor);
  std::uint64_t total = 0;
  for (;;) {
    auto batch = pg_simple_query(stream, fetch, convert);
    if (!batch) {
      // An error raised by the server aborts the transaction, which then refuses CLOSE as well, so
      // that outcome is ignored and the first error is returned.
      PgRowCollector dropped;
      (void)pg_simple_query(stream, close, pg_collect_rows(dropped));
      return fail(std::move(batch).error());
    }
    total = total > UINT64_MAX - *batch ? UINT64_MAX : total + *batch;
    // A short batch means that the cursor is at its end. 25,000 rows take fetches of 10,000,
    // 10,000 and 5,000; 20,000 rows need a third fetch that returns none.
    if (*batch < kFetchSize) break;
  }
  PgRowCollector closed;
  QV_TRY_VOID(pg_simple_query(stream, close, pg_collect_rows(closed)));
  return total;
}

std::string PgConnection::server_name() { return "PostgreSQL " + server_version; }

std::optional<std::string> PgConnection::peer() { return stream.peer(); }

Result<std::vector<SourceObject>> PgConnection::other_objects() {
  PgRowCollector rows;
  QV_TRY_VOID(pg_simple_query(stream, kObjectQuery, pg_collect_rows(rows)));
  std::vector<SourceObject> objects;
  for (const auto& row : rows.rows) objects.push_back(SourceObject{cell(row, 0), cell(row, 1)});
  return objects;
}

void PgConnection::finish() {
  // The transaction is read-only, so a failed COMMIT loses nothing and is ignored. Clearing the
  // flag keeps a later call from sending it again.
  if (in_transaction) {
    PgRowCollector ignored;
    (void)pg_simple_query(stream, "COMMIT", pg_collect_rows(ignored));
    in_transaction = false;
  }
  (void)pg_send(stream, 'X', {});
  // The 'X' message tells the server that the session ends, so it goes out before the stream shuts
  // down.
  stream.shutdown();
}

}  // namespace qv::remote
