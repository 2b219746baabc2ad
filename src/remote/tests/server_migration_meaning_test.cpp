// Server migrations that keep what the source means: exact decimals, integers
// of every width and sign, an auto-increment key, NaN, and the indexes and
// keys the report lists as not carried. The same queries answer the same on
// the server (read through libpq and libmariadb) and on the migrated file.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/connect.h"
#include "remote/migration_report.h"
#include "remote/server_migration.h"
#include "remote/testing/servers.h"

namespace qv::remote {
namespace {

namespace fs = std::filesystem;
using testing::RemoteServers;

// Rows as lines of values joined with "|"; NULL as an empty value, a REAL
// with the 15 digits SQLite writes.
std::string our_answer(connect::Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return "error: " + std::string(statement.error().message());
  std::string out;
  for (;;) {
    auto step = statement->step();
    if (!step) return out + "error: " + std::string(step.error().message());
    if (!*step) break;
    for (std::size_t i = 0; i < statement->column_count(); ++i) {
      if (i > 0) out += "|";
      Value value = *statement->column(i);
      if (value.is_integer()) {
        out += std::to_string(value.as_integer());
      } else if (value.is_real()) {
        char text[64];
        std::snprintf(text, sizeof text, "%.15g", value.as_real());
        out += text;
      } else if (value.is_text()) {
        out += std::string(value.as_text().bytes().view());
      }
    }
    out += "\n";
  }
  return out;
}

std::string pg_answer(PGconn* connection, const std::string& sql) {
  PGresult* result = PQexec(connection, sql.c_str());
  std::string out;
  if (PQresultStatus(result) != PGRES_TUPLES_OK) {
    out = "error: " + std::string(PQerrorMessage(connection));
  } else {
    for (int r = 0; r < PQntuples(result); ++r) {
      for (int c = 0; c < PQnfields(result); ++c) out += (c > 0 ? "|" : "") + std::string(PQgetvalue(result, r, c));
      out += "\n";
    }
  }
  PQclear(result);
  return out;
}

std::string mysql_answer(MYSQL* connection, const std::string& sql) {
  if (mysql_query(connection, sql.c_str()) != 0) return "error: " + std::string(mysql_error(connection));
  MYSQL_RES* result = mysql_store_result(connection);
  std::string out;
  const unsigned fields = mysql_num_fields(result);
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    for (unsigned c = 0; c < fields; ++c) out += (c > 0 ? "|" : "") + std::string(row[c] ? row[c] : "");
    out += "\n";
  }
  mysql_free_result(result);
  return out;
}

const MigrationCheck* check_named(const MigrationOutcome& outcome, std::string_view name) {
  for (const auto& check : outcome.checks)
    if (check.name == name) return &check;
  return nullptr;
}

bool carries_line(const MigrationOutcome& outcome, const SourceObject& object) {
  return std::ranges::find(outcome.not_carried, object) != outcome.not_carried.end();
}

class MigrationMeaning : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv_migration_meaning_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<MigrationOutcome> migrate(const std::string& url, const std::string& name) {
    ServerMigrationRequest request;
    request.url = *ConnectionUrl::parse(url);
    request.destination = dir_ / name;
    return connect_server(request);
  }

  std::string report_of(const std::string& name) {
    std::ifstream in(report_path(dir_ / name));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path dir_;
};

constexpr const char* kPgTyped = R"sql(
CREATE TABLE invoice (id serial PRIMARY KEY, total numeric(10,2) NOT NULL, tax numeric, big numeric(30,10),
  r float8, n int2, k int8);
INSERT INTO invoice (total, tax, big, r, n, k) VALUES
  (25.86, 0.5, 12345678901234567890.0123456789, 'NaN', 1, 9223372036854775807),
  (0.99, NULL, NULL, 1.5, 2, -9223372036854775808),
  (13.86, 2, 1, -2.5, 3, 0),
  (9.91, 0.125, NULL, NULL, NULL, NULL),
  (100.00, 1e-3, 2.5, 0, -1, 12);
CREATE TABLE artist (id int4 PRIMARY KEY, name text UNIQUE);
CREATE TABLE album (id int4 PRIMARY KEY, artist_id int4 NOT NULL REFERENCES artist (id), title text,
  CHECK (title <> ''));
CREATE INDEX album_artist ON album (artist_id);
INSERT INTO artist VALUES (1, 'one'), (2, 'two');
INSERT INTO album VALUES (10, 1, 'a'), (11, 1, 'b'), (12, 2, 'c');
GRANT SELECT ON ALL TABLES IN SCHEMA public TO PUBLIC;
)sql";

TEST_F(MigrationMeaning, PostgresNumbersKeysAndIndexes) {
  auto& servers = RemoteServers::get();
  const auto* pg = servers.postgres();
  ASSERT_NE(pg, nullptr) << servers.failure();
  ASSERT_EQ(servers.postgres_sql(pg->tls_socket_dir, pg->tls_port, "CREATE DATABASE typed;", "postgres"), 0);
  ASSERT_EQ(servers.postgres_sql(pg->tls_socket_dir, pg->tls_port, kPgTyped, "typed"), 0);
  const std::string port = std::to_string(pg->tls_port);
  auto outcome = migrate("postgres://scram_user:pw-scram@127.0.0.1:" + port + "/typed", "typed.tvb");
  ASSERT_TRUE(outcome) << outcome.error().message();
  for (const auto& check : outcome->checks) EXPECT_TRUE(check.passed) << format_check(check);
  ASSERT_EQ(outcome->destination, dir_ / "typed.tvb");

  // What was changed on the way, and what was left behind, each a line.
  const MigrationCheck* nan = check_named(*outcome, "values.invoice");
  ASSERT_NE(nan, nullptr);
  EXPECT_EQ(nan->detail, "1 NaN values of r stored as NULL, as SQLite stores no NaN");
  const MigrationCheck* wide = check_named(*outcome, "type.invoice.big");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->detail, "numeric(30,10) kept as exact TEXT: a REAL holds 15 digits and this type 30");
  for (const SourceObject& object : {SourceObject{"unique index", "public.artist_name_key"},
                                     SourceObject{"index", "public.album_artist"},
                                     SourceObject{"foreign key", "public.album.album_artist_id_fkey"},
                                     SourceObject{"check constraint", "public.album.album_title_check"}}) {
    EXPECT_TRUE(carries_line(*outcome, object)) << object.kind << " " << object.name;
  }
  const std::string report = report_of("typed.tvb");
  EXPECT_NE(report.find("- foreign key `public.album.album_artist_id_fkey`"), std::string::npos) << report;
  EXPECT_NE(report.find("- pass values.invoice 1 NaN values of r"), std::string::npos) << report;

  PGconn* server = PQconnectdb(("host=127.0.0.1 port=" + port + " dbname=typed user=scram_user password=pw-scram").c_str());
  ASSERT_EQ(PQstatus(server), CONNECTION_OK) << PQerrorMessage(server);
  auto database = connect::Database::open((dir_ / "typed.tvb").native(), {});
  ASSERT_TRUE(database);
  auto connection = database->connect();
  const char* same[] = {
      "SELECT max(total), min(total) FROM invoice WHERE id < 5",
      "SELECT count(*) FROM invoice WHERE total = 100",
      "SELECT count(*) FROM invoice WHERE total > 10",
      "SELECT id FROM invoice ORDER BY total DESC",
      "SELECT id, total * 2 FROM invoice WHERE total BETWEEN 1 AND 30 ORDER BY id",
      "SELECT sum(tax) FROM invoice",
      "SELECT id FROM invoice WHERE tax < 1 ORDER BY tax",
      "SELECT big FROM invoice WHERE id = 1",
      "SELECT max(k), min(k), max(n) FROM invoice",
      "SELECT a.name, count(*) FROM artist a JOIN album b ON b.artist_id = a.id GROUP BY a.name ORDER BY a.name",
  };
  for (const char* sql : same) EXPECT_EQ(our_answer(connection, sql), pg_answer(server, sql)) << sql;
  // The serial key stays the rowid: a row without one gets the next number.
  EXPECT_EQ(our_answer(connection, "INSERT INTO invoice (total) VALUES (1.25) RETURNING id"), "6\n");
  EXPECT_EQ(our_answer(connection, "SELECT typeof(total), typeof(tax) FROM invoice WHERE id = 3"), "real|integer\n");
  EXPECT_EQ(our_answer(connection, "SELECT total, typeof(total) FROM invoice WHERE id = 5"), "100|integer\n");
  PQfinish(server);
}

constexpr const char* kMariadbTyped =
    "CREATE DATABASE typed; USE typed;"
    "CREATE TABLE users (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, name varchar(40) NOT NULL UNIQUE,"
    " balance decimal(10,2), score double, tiny tinyint unsigned, big decimal(20,4), KEY users_score (score));"
    "INSERT INTO users (name, balance, score, tiny, big) VALUES ('u1', 10.50, 1.5, 255, 1234567890123456.7891),"
    " ('u2', 0.99, -2, 0, NULL), ('u3', 25.86, 0.25, 7, 1), ('u4', 100.00, NULL, NULL, NULL), ('u5', 9.91, 3, 1, 0),"
    " ('u6', 1.01, 4, 2, 2), ('u7', 50, 5, 3, 3), ('u8', 2.5, 6, 4, 4), ('u9', 7.25, 7, 5, 5), ('u10', 3, 8, 6, 6);"
    "CREATE TABLE orders (id int AUTO_INCREMENT PRIMARY KEY, user_id bigint unsigned NOT NULL, total decimal(12,2),"
    " CONSTRAINT orders_user FOREIGN KEY (user_id) REFERENCES users (id));"
    "INSERT INTO orders (user_id, total) VALUES (1, 5.5), (3, 12.25), (3, 0.75);"
    "CREATE DATABASE wide; USE wide; CREATE TABLE wide (id int PRIMARY KEY, u bigint unsigned);"
    "INSERT INTO wide VALUES (1, 18446744073709551615), (2, 5);"
    "GRANT SELECT ON typed.* TO native; GRANT SELECT ON wide.* TO native;";

TEST_F(MigrationMeaning, MariadbUnsignedAutoIncrementAndDecimals) {
  auto& servers = RemoteServers::get();
  const auto* db = servers.mariadb();
  ASSERT_NE(db, nullptr) << servers.failure();
  ASSERT_EQ(servers.mariadb_sql(db->tls_socket, kMariadbTyped), 0);
  const std::string base = "mysql://native:native-pw@127.0.0.1:" + std::to_string(db->tls_port);
  auto outcome = migrate(base + "/typed", "typed.tvb");
  ASSERT_TRUE(outcome) << outcome.error().message();
  for (const auto& check : outcome->checks) EXPECT_TRUE(check.passed) << format_check(check);
  ASSERT_EQ(outcome->destination, dir_ / "typed.tvb");
  const MigrationCheck* wide_type = check_named(*outcome, "type.users.big");
  ASSERT_NE(wide_type, nullptr);
  EXPECT_EQ(wide_type->detail, "decimal(20,4) kept as exact TEXT: a REAL holds 15 digits and this type 20");
  for (const SourceObject& object : {SourceObject{"unique index", "users.name"}, SourceObject{"index", "users.users_score"},
                                     SourceObject{"foreign key", "orders.orders_user"}}) {
    EXPECT_TRUE(carries_line(*outcome, object)) << object.kind << " " << object.name;
  }

  MYSQL* server = mysql_init(nullptr);
  ASSERT_NE(mysql_real_connect(server, "127.0.0.1", "native", "native-pw", "typed", db->tls_port, nullptr, 0), nullptr)
      << mysql_error(server);
  auto database = connect::Database::open((dir_ / "typed.tvb").native(), {});
  ASSERT_TRUE(database);
  auto connection = database->connect();
  EXPECT_EQ(our_answer(connection, "SELECT sql FROM sqlite_schema WHERE name = 'users'"),
            "CREATE TABLE \"users\" (\"id\" INTEGER NOT NULL, \"name\" TEXT NOT NULL, \"balance\" NUMERIC, \"score\" "
            "REAL, \"tiny\" INTEGER, \"big\" TEXT, PRIMARY KEY (\"id\"))\n");
  const char* same[] = {
      "SELECT id FROM users ORDER BY id DESC LIMIT 3",
      "SELECT count(*) FROM users WHERE id > 5",
      "SELECT CAST(max(balance) AS DOUBLE), CAST(min(balance) AS DOUBLE), count(*) FROM users WHERE balance > 10",
      "SELECT name FROM users ORDER BY balance DESC LIMIT 2",
      "SELECT big FROM users WHERE id = 1",
      "SELECT u.name, CAST(sum(o.total) AS DOUBLE) FROM users u JOIN orders o ON o.user_id = u.id GROUP BY u.name ORDER BY u.name",
  };
  for (const char* sql : same) EXPECT_EQ(our_answer(connection, sql), mysql_answer(server, sql)) << sql;
  // The auto-increment key stays the rowid: a row without one gets the next number.
  EXPECT_EQ(our_answer(connection, "INSERT INTO users (name) VALUES ('new') RETURNING id"), "11\n");
  mysql_close(server);

  // An unsigned value past the signed range is reported and nothing is published.
  auto wide = migrate(base + "/wide", "wide.tvb");
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_TRUE(wide->destination.empty());
  EXPECT_FALSE(fs::exists(dir_ / "wide.tvb"));
  const MigrationCheck* values = check_named(*wide, "values.wide");
  ASSERT_NE(values, nullptr);
  EXPECT_FALSE(values->passed);
  EXPECT_EQ(values->detail,
            "1 values of u (bigint(20) unsigned), the first '18446744073709551615', fit neither a 64-bit integer nor "
            "a REAL exactly, so the INTEGER column would not hold them as the source does");
  EXPECT_NE(report_of("wide.tvb").find("- FAIL values.wide 1 values of u"), std::string::npos);
}

}  // namespace
}  // namespace qv::remote
