// The MySQL connection's operations as a migration source.

#include "base/utf8.h"
#include "remote/errors.h"
#include "remote/mysql_connection.h"
#include "remote/source_values.h"
#include "remote/text_numbers.h"

#include <map>

namespace qv::remote {

namespace {

constexpr std::string_view kColumnQuery =
    "SELECT c.TABLE_NAME, c.COLUMN_NAME, c.DATA_TYPE, c.COLUMN_TYPE, c.IS_NULLABLE FROM information_schema.COLUMNS c "
    "JOIN information_schema.TABLES t ON t.TABLE_SCHEMA = c.TABLE_SCHEMA AND t.TABLE_NAME = c.TABLE_NAME WHERE "
    "c.TABLE_SCHEMA = DATABASE() AND t.TABLE_TYPE = 'BASE TABLE' ORDER BY c.TABLE_NAME, c.ORDINAL_POSITION";
constexpr std::string_view kKeyQuery =
    "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND "
    "CONSTRAINT_NAME = 'PRIMARY' ORDER BY TABLE_NAME, ORDINAL_POSITION";
// Foreign keys come from KEY_COLUMN_USAGE: REFERENTIAL_CONSTRAINTS shows a
// user that may only read the tables none of them.
constexpr std::string_view kObjectQuery =
    "SELECT 'view', TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'VIEW' "
    "UNION ALL SELECT 'trigger', TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() "
    "UNION ALL SELECT LOWER(ROUTINE_TYPE), ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
    "DATABASE() UNION ALL SELECT DISTINCT CASE WHEN NON_UNIQUE = 0 THEN 'unique index' ELSE 'index' END, "
    "CONCAT(TABLE_NAME, '.', INDEX_NAME) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
    "INDEX_NAME <> 'PRIMARY' UNION ALL SELECT DISTINCT 'foreign key', CONCAT(TABLE_NAME, '.', CONSTRAINT_NAME) FROM "
    "information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND REFERENCED_TABLE_NAME IS NOT NULL "
    "ORDER BY 1, 2";

}  // namespace

ColumnKind mysql_kind(std::string_view data_type_text, std::string_view column_type_text) {
  std::string data_type = ascii_lower(data_type_text);
  // Every width and sign is an INTEGER column: a bigint unsigned value past
  // the signed range arrives as its text, which the copy's checks report.
  for (std::string_view name : {"tinyint", "smallint", "mediumint", "int", "integer", "bigint", "year"}) {
    if (data_type == name) return ColumnKind::Integer;
  }
  for (std::string_view name : {"float", "double", "real"}) {
    if (data_type == name) return ColumnKind::Real;
  }
  for (std::string_view name : {"decimal", "numeric", "dec", "fixed"}) {
    // More digits than a REAL keeps exactly stay exact decimal text.
    if (data_type == name) {
      auto precision = decimal_precision(column_type_text);
      return precision && *precision > kRealDigits ? ColumnKind::Text : ColumnKind::Numeric;
    }
  }
  for (std::string_view name : {"bit", "binary", "varbinary", "blob", "tinyblob", "mediumblob", "longblob", "geometry",
                                "point", "linestring", "polygon"}) {
    if (data_type == name) return ColumnKind::Blob;
  }
  return ColumnKind::Text;
}

Result<void> MysqlConnection::open() {
  QV_TRY_VOID(query_all("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ"));
  QV_TRY_VOID(query_all("SET SESSION time_zone = '+00:00'"));
  QV_TRY_VOID(query_all("START TRANSACTION WITH CONSISTENT SNAPSHOT"));
  in_transaction = true;
  return {};
}

Result<std::vector<SourceTable>> MysqlConnection::schema() {
  QV_TRY(auto columns, query_all(kColumnQuery));
  QV_TRY(auto keys, query_all(kKeyQuery));
  std::map<std::string, std::vector<std::string>> key_columns;
  for (const auto& row : keys.rows) key_columns[cell(row, 0)].push_back(cell(row, 1));
  std::vector<SourceTable> tables;
  for (const auto& row : columns.rows) {
    std::string table_name = cell(row, 0);
    SourceColumn column{cell(row, 1), cell(row, 3), ascii_lower(cell(row, 4)) == "yes", mysql_kind(cell(row, 2), cell(row, 3))};
    SourceTable* found = nullptr;
    for (auto& table : tables) {
      if (table.name == table_name) {
        found = &table;
        break;
      }
    }
    if (found == nullptr) {
      SourceTable table;
      table.schema = url.database;
      table.name = table_name;
      table.target_name = table_name;
      if (auto key = key_columns.find(table_name); key != key_columns.end()) table.primary_key = key->second;
      found = &tables.emplace_back(std::move(table));
    }
    found->columns.push_back(std::move(column));
  }
  return tables;
}

Result<std::uint64_t> MysqlConnection::count_rows(const SourceTable& table) {
  QV_TRY(auto answer, query_all("SELECT count(*) FROM " + quote_identifier(table.name, '`')));
  std::optional<std::string_view> value;
  if (!answer.rows.empty() && !answer.rows[0].empty() && answer.rows[0][0]) value = *answer.rows[0][0];
  return count_answer(value, table.name);
}

Result<std::uint64_t> MysqlConnection::read_rows(const SourceTable& table, const RowReceiver& receiver) {
  std::vector<ColumnKind> kinds = column_kinds(table);
  std::vector<Value> values;
  return query("SELECT " + quoted_columns(table, '`') + " FROM " + quote_identifier(table.name, '`'),
               [&](const std::vector<MysqlColumn>&, MysqlRow row) -> Result<void> {
                 values.clear();
                 for (std::size_t i = 0; i < row.size(); ++i) {
                   QV_TRY(auto value, mysql_value(i < kinds.size() ? kinds[i] : ColumnKind::Text, row[i]));
                   values.push_back(std::move(value));
                 }
                 return receiver(values);
               });
}

std::string MysqlConnection::server_name() {
  bool mariadb = ascii_lower(server_version).find("mariadb") != std::string::npos;
  return (mariadb ? "MariaDB " : "MySQL ") + server_version;
}

std::optional<std::string> MysqlConnection::peer() { return stream.peer(); }

Result<std::vector<SourceObject>> MysqlConnection::other_objects() {
  QV_TRY(auto rows, query_all(kObjectQuery));
  std::vector<SourceObject> objects;
  for (const auto& row : rows.rows) objects.push_back(SourceObject{cell(row, 0), cell(row, 1)});
  return objects;
}

void MysqlConnection::finish() {
  if (in_transaction) {
    (void)query_all("COMMIT");
    in_transaction = false;
  }
  sequence = 0;
  const std::uint8_t quit[] = {0x01};
  (void)write_packet(quit);
  stream.shutdown();
}

}  // namespace qv::remote
