// The PostgreSQL and MariaDB sources compared with what libpq and libmariadb
// read from the same servers, converted here by the sources' kind tables;
// their schemas, counts, left-behind objects and server names.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/hash.h"
#include "remote/open_migration_source.h"
#include "remote/source_values.h"
#include "remote/testing/row_text.h"
#include "remote/testing/servers.h"

namespace qv::remote {
namespace {

using testing::RemoteServers;

using testing::show;
using testing::show_row;

std::vector<std::string> read_through(MigrationSource& source, const SourceTable& table) {
  std::vector<std::string> rows;
  auto read = source.read_rows(table, [&](std::span<const Value> row) -> Result<void> {
    rows.push_back(show_row(row));
    return {};
  });
  EXPECT_TRUE(read) << table.name << ": " << read.error().message() << read.error().detail();
  if (read) {
    EXPECT_EQ(*read, rows.size());
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::optional<std::int64_t> whole_number(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != 0) return std::nullopt;
  return value;
}

Value text_of(std::string_view text) { return *Value::owned_text(text); }

// A server's exact decimal text (no exponent) as the number it means when a
// 64-bit integer or a double of its at most 15 digits holds it, else the text.
Value numeric_reference(const std::string& text) {
  if (auto whole = whole_number(text)) return Value::integer(*whole);
  std::string digits;
  bool decimal = true;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
    else if (c != '-' && c != '.') decimal = false;
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (!decimal || digits.empty()) return text_of(text);
  if (first == std::string::npos) return Value::integer(0);
  const std::size_t significant = digits.find_last_not_of('0') - first + 1;
  const std::size_t point = text.find('.');
  const bool whole = point == std::string::npos || text.find_first_not_of('0', point + 1) == std::string::npos;
  if (whole) {
    if (auto number = whole_number(text.substr(0, point))) return Value::integer(*number);
  }
  if (significant > 15) return text_of(text);
  return Value::real(std::strtod(text.c_str(), nullptr));
}
Value blob_of(const void* bytes, std::size_t length) {
  return *Value::owned_blob(ByteSpan(static_cast<const std::uint8_t*>(bytes), length));
}

// libpq's text values converted by the PostgreSQL kind table (by type OID).
Value pg_reference(Oid type, const char* text, int length) {
  std::string value(text, static_cast<std::size_t>(length));
  switch (type) {
    case 20: case 21: case 23: case 24: case 26: case 28: case 29:
      if (auto number = whole_number(value)) return Value::integer(*number);
      return text_of(value);
    case 700: case 701:
      return Value::real(std::strtod(value.c_str(), nullptr));
    case 1700:
      return numeric_reference(value);
    case 16:
      return Value::integer(value == "t" ? 1 : 0);
    case 17: {
      std::size_t decoded_length = 0;
      unsigned char* decoded = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &decoded_length);
      Value blob = blob_of(decoded, decoded_length);
      PQfreemem(decoded);
      return blob;
    }
    default:
      return text_of(value);
  }
}

std::string quoted_pg(const SourceTable& table) {
  return quote_identifier(table.schema, '"') + "." + quote_identifier(table.name, '"');
}

std::vector<std::string> libpq_rows(PGconn* connection, const SourceTable& table) {
  std::string columns;
  for (const auto& column : table.columns) columns += (columns.empty() ? "" : ", ") + quote_identifier(column.name, '"');
  PGresult* result = PQexec(connection, ("SELECT " + columns + " FROM " + quoted_pg(table)).c_str());
  EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQerrorMessage(connection);
  std::vector<std::string> rows;
  for (int r = 0; r < PQntuples(result); ++r) {
    std::vector<Value> row;
    for (int c = 0; c < PQnfields(result); ++c) {
      row.push_back(PQgetisnull(result, r, c) ? Value::null()
                                              : pg_reference(PQftype(result, c), PQgetvalue(result, r, c),
                                                             PQgetlength(result, r, c)));
    }
    rows.push_back(show_row(row));
  }
  PQclear(result);
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PostgresSource, MatchesLibpqAndDescribesTheDatabase) {
  auto& servers = RemoteServers::get();
  const auto* pg = servers.postgres();
  ASSERT_NE(pg, nullptr) << servers.failure();
  std::string port = std::to_string(pg->tls_port);
  auto url = ConnectionUrl::parse("postgres://scram_user:pw-scram@127.0.0.1:" + port + "/qv?sslmode=require&sslrootcert=" +
                                  servers.certificates()->server_cert);
  ASSERT_TRUE(url);
  auto opened = open_migration_source(*url, false);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& source = *opened->source;
  EXPECT_EQ(opened->peer, "a certificate trusted by this machine, for 127.0.0.1, over TLSv1.3");
  EXPECT_EQ(source.server_name().rfind("PostgreSQL 15.", 0), 0u);

  PGconn* reference = PQconnectdb(("host=127.0.0.1 port=" + port + " dbname=qv user=scram_user password=pw-scram "
                                   "options='-c bytea_output=hex -c datestyle=ISO,YMD -c timezone=UTC'")
                                      .c_str());
  ASSERT_EQ(PQstatus(reference), CONNECTION_OK) << PQerrorMessage(reference);

  auto tables = source.schema();
  ASSERT_TRUE(tables);
  std::vector<std::string> names;
  for (const auto& table : *tables) names.push_back(table.target_name);
  EXPECT_EQ(names, (std::vector<std::string>{"big", "child", "kinds", "measures_high", "measures_low", "odd \"name\"",
                                             "parent", "sales__orders"}));
  for (const auto& table : *tables) {
    SCOPED_TRACE(table.name);
    auto through_source = read_through(source, table);
    EXPECT_EQ(through_source, libpq_rows(reference, table));
    auto count = source.count_rows(table);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, through_source.size());
  }
  PQfinish(reference);

  auto table = [&](std::string_view target) {
    return *std::find_if(tables->begin(), tables->end(), [&](const SourceTable& t) { return t.target_name == target; });
  };
  SourceTable kinds = table("kinds");
  std::string kind_letters;
  for (const auto& column : kinds.columns) kind_letters += std::to_string(static_cast<int>(column.kind));
  EXPECT_EQ(kind_letters, "000001155432222222");
  EXPECT_EQ(kinds.columns[12].source_type, "character varying(40)");
  EXPECT_EQ(kinds.columns[17].source_type, "integer[]");
  EXPECT_FALSE(kinds.columns[0].nullable);
  EXPECT_FALSE(kinds.columns[2].nullable);
  EXPECT_TRUE(kinds.columns[1].nullable);
  EXPECT_EQ(kinds.primary_key, std::vector<std::string>{"id"});
  SourceTable orders = table("sales__orders");
  EXPECT_EQ(orders.schema, "sales");
  EXPECT_EQ(orders.primary_key, (std::vector<std::string>{"n", "region"}));
  EXPECT_EQ(orders.columns[2].name, "say \"hi\"");
  EXPECT_FALSE(orders.columns[2].nullable);
  EXPECT_TRUE(table("parent").primary_key.empty());
  EXPECT_EQ(*source.count_rows(table("parent")), 3u);  // the children's rows too

  // Values the kind table decides, straight from the source.
  std::vector<std::vector<std::string>> kinds_rows;
  ASSERT_TRUE(source.read_rows(kinds, [&](std::span<const Value> row) -> Result<void> {
    auto& shown = kinds_rows.emplace_back();
    for (const auto& value : row) shown.push_back(show(value));
    return {};
  }));
  std::sort(kinds_rows.begin(), kinds_rows.end());
  EXPECT_EQ(kinds_rows[0][3], "I:-9223372036854775808");
  EXPECT_EQ(kinds_rows[1][3], "I:9223372036854775807");
  EXPECT_EQ(kinds_rows[0][6], "R:nan");
  EXPECT_EQ(kinds_rows[1][6], "R:inf");
  EXPECT_EQ(kinds_rows[2][6], "R:-inf");
  EXPECT_EQ(kinds_rows[0][7], "R:1.5");
  EXPECT_EQ(kinds_rows[2][7], "T:123456789012345678901234567890.123");
  EXPECT_EQ(kinds_rows[3][7], "T:NaN");
  EXPECT_EQ(kinds_rows[0][9], "I:1");
  EXPECT_EQ(kinds_rows[1][9], "I:0");
  EXPECT_EQ(kinds_rows[0][10], "B:deadbeef");
  EXPECT_EQ(kinds_rows[1][10], "B:");

  // The 20000-row table goes in FETCHes of 10000, 10000 and 0.
  std::string fetch = "FETCH FORWARD 10000 FROM quorvandel_migrate_cursor";
  std::size_t before = count_of(file_text(pg->tls_log), fetch);
  EXPECT_EQ(*source.read_rows(table("big"), [](std::span<const Value>) -> Result<void> { return {}; }), 20000u);
  EXPECT_EQ(count_of(file_text(pg->tls_log), fetch) - before, 3u);

  // A receiver failing on its first row ends the read; the source goes on.
  int calls = 0;
  auto stopped = source.read_rows(table("big"), [&](std::span<const Value>) -> Result<void> {
    ++calls;
    return fail(DbError::with_text(code::kAbort, "the receiver stopped"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "the receiver stopped");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*source.count_rows(table("big")), 20000u);

  auto objects = source.other_objects();
  ASSERT_TRUE(objects);
  EXPECT_EQ(*objects, (std::vector<SourceObject>{{"materialized view", "public.kinds_matview"},
                                                 {"partitioned table", "public.measures"},
                                                 {"sequence", "public.counter"},
                                                 {"trigger", "sales.orders.keep"},
                                                 {"view", "public.kinds_view"}}));
  SourceTable missing = table("big");
  missing.name = "no_such_table";
  auto failed = source.count_rows(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "postgres 42P01: relation \"public.no_such_table\" does not exist");
  source.finish();

  auto empty = ConnectionUrl::parse("postgres://trust_user@127.0.0.1:" + port + "/empty");
  auto empty_source = open_migration_source(*empty, false);
  ASSERT_TRUE(empty_source) << empty_source.error().message();
  EXPECT_TRUE(empty_source->source->schema()->empty());
  EXPECT_FALSE(empty_source->peer);
  empty_source->source->finish();
}

// libmariadb's text values converted by the MySQL kind table (by field type).
Value mysql_reference(const MYSQL_FIELD& field, const char* bytes, unsigned long length) {
  std::string value(bytes, length);
  switch (field.type) {
    case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_INT24: case MYSQL_TYPE_LONG: case MYSQL_TYPE_YEAR:
      return Value::integer(*whole_number(value));
    case MYSQL_TYPE_LONGLONG:
      // An unsigned value past the signed range stays its text.
      if (auto number = whole_number(value)) return Value::integer(*number);
      return text_of(value);
    case MYSQL_TYPE_NEWDECIMAL:
      return numeric_reference(value);
    case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE:
      return Value::real(std::strtod(value.c_str(), nullptr));
    case MYSQL_TYPE_BIT:
      return blob_of(bytes, length);
    case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB: case MYSQL_TYPE_LONG_BLOB: case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING: case MYSQL_TYPE_VAR_STRING:
      if (field.charsetnr == 63) return blob_of(bytes, length);
      return text_of(value);
    default:
      return text_of(value);
  }
}

std::vector<std::string> libmariadb_rows(MYSQL* connection, const SourceTable& table) {
  std::string columns;
  for (const auto& column : table.columns) columns += (columns.empty() ? "" : ", ") + quote_identifier(column.name, '`');
  std::string sql = "SELECT " + columns + " FROM " + quote_identifier(table.name, '`');
  EXPECT_EQ(mysql_query(connection, sql.c_str()), 0) << mysql_error(connection);
  MYSQL_RES* result = mysql_use_result(connection);
  std::vector<std::string> rows;
  unsigned fields = mysql_num_fields(result);
  MYSQL_FIELD* field = mysql_fetch_fields(result);
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    unsigned long* lengths = mysql_fetch_lengths(result);
    std::vector<Value> values;
    for (unsigned c = 0; c < fields; ++c) {
      values.push_back(row[c] == nullptr ? Value::null() : mysql_reference(field[c], row[c], lengths[c]));
    }
    rows.push_back(show_row(values));
  }
  mysql_free_result(result);
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(MariadbSource, MatchesLibmariadbAndDescribesTheDatabase) {
  auto& servers = RemoteServers::get();
  const auto* db = servers.mariadb();
  ASSERT_NE(db, nullptr) << servers.failure();
  auto url = ConnectionUrl::parse("mariadb://native:native-pw@127.0.0.1:" + std::to_string(db->tls_port) +
                                  "/qv?ssl-mode=VERIFY_IDENTITY&ssl-ca=" + servers.certificates()->server_cert);
  ASSERT_TRUE(url);
  auto opened = open_migration_source(*url, false);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& source = *opened->source;
  EXPECT_EQ(opened->peer.value_or("").rfind("a certificate trusted by this machine, for 127.0.0.1, over TLSv1.", 0), 0u);
  EXPECT_EQ(source.server_name().rfind("MariaDB ", 0), 0u) << source.server_name();

  MYSQL* reference = mysql_init(nullptr);
  ASSERT_NE(mysql_real_connect(reference, "127.0.0.1", "native", "native-pw", "qv", db->tls_port, nullptr, 0), nullptr)
      << mysql_error(reference);
  mysql_query(reference, "SET SESSION time_zone = '+00:00'");

  auto tables = source.schema();
  ASSERT_TRUE(tables);
  std::vector<std::string> names;
  for (const auto& table : *tables) names.push_back(table.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kinds", "odd`name", "pair", "parts"}));
  for (const auto& table : *tables) {
    SCOPED_TRACE(table.name);
    EXPECT_EQ(table.schema, "qv");
    EXPECT_EQ(table.target_name, table.name);
    auto through_source = read_through(source, table);
    EXPECT_EQ(through_source, libmariadb_rows(reference, table));
    EXPECT_EQ(*source.count_rows(table), through_source.size());
  }
  mysql_close(reference);

  const SourceTable& kinds = (*tables)[0];
  std::string kind_letters;
  for (const auto& column : kinds.columns) kind_letters += std::to_string(static_cast<int>(column.kind));
  EXPECT_EQ(kind_letters, "0000000001153332222222022");
  EXPECT_EQ(kinds.columns[2].source_type, "tinyint(1)");
  EXPECT_EQ(kinds.columns[8].source_type, "bigint(20) unsigned");
  EXPECT_FALSE(kinds.columns[0].nullable);
  EXPECT_FALSE(kinds.columns[5].nullable);
  EXPECT_TRUE(kinds.columns[1].nullable);
  EXPECT_EQ((*tables)[1].columns[0].name, "a\"b");
  EXPECT_EQ((*tables)[2].primary_key, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE((*tables)[3].primary_key.empty());

  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(source.read_rows(kinds, [&](std::span<const Value> row) -> Result<void> {
    auto& shown = rows.emplace_back();
    for (const auto& value : row) shown.push_back(show(value));
    return {};
  }));
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows[0][8], "T:18446744073709551615");
  EXPECT_EQ(rows[0][11], "R:12.5");
  EXPECT_EQ(rows[0][10], "R:1e+308");
  EXPECT_EQ(rows[0][12], "B:01");
  EXPECT_EQ(rows[0][2], "I:1");
  EXPECT_EQ(rows[0][7], "I:-9223372036854775808");
  EXPECT_EQ(rows[0][20], "T:2024-02-29 12:34:56");

  auto objects = source.other_objects();
  ASSERT_TRUE(objects);
  EXPECT_EQ(*objects, (std::vector<SourceObject>{
                          {"function", "fn"}, {"procedure", "proc"}, {"trigger", "keep"}, {"view", "kinds_view"}}));
  int calls = 0;
  auto stopped = source.read_rows(kinds, [&](std::span<const Value>) -> Result<void> {
    ++calls;
    return fail(DbError::with_text(code::kAbort, "the receiver stopped"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(calls, 1);
  source.finish();

  auto empty = ConnectionUrl::parse("mysql://native:native-pw@127.0.0.1:" + std::to_string(db->plain_port) + "/empty");
  auto empty_source = open_migration_source(*empty, false);
  ASSERT_TRUE(empty_source) << empty_source.error().message();
  EXPECT_TRUE(empty_source->source->schema()->empty());
  EXPECT_TRUE(empty_source->source->other_objects()->empty());
  empty_source->source->finish();
}

}  // namespace
}  // namespace qv::remote
