// Server migrations end to end through connect_server against the private
// PostgreSQL and MariaDB servers: every table published, verified, holding
// the rows the source reads (as a multiset), and the report as rendered.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/hash.h"
#include "engine/connect.h"
#include "remote/migration_report.h"
#include "remote/open_migration_source.h"
#include "remote/server_migration.h"
#include "remote/testing/row_text.h"
#include "remote/testing/servers.h"

namespace qv::remote {
namespace {

namespace fs = std::filesystem;
using testing::RemoteServers;

using testing::show_row;

std::vector<std::string> source_rows(MigrationSource& source, const SourceTable& table) {
  std::vector<std::string> rows;
  auto read = source.read_rows(table, [&](std::span<const Value> row) -> Result<void> {
    rows.push_back(show_row(row));
    return {};
  });
  EXPECT_TRUE(read) << table.name;
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<std::string> destination_rows(connect::Connection& connection, const SourceTable& table) {
  std::string columns;
  for (const auto& c : table.columns) columns += (columns.empty() ? "" : ", ") + quoted_identifier(c.name);
  std::vector<std::string> rows;
  auto statement = connection.prepare("SELECT " + columns + " FROM " + quoted_identifier(table.target_name));
  EXPECT_TRUE(statement) << table.target_name;
  if (!statement) return rows;
  while (true) {
    auto step = statement->step();
    EXPECT_TRUE(step);
    if (!step || !*step) break;
    std::vector<Value> row;
    for (std::size_t i = 0; i < statement->column_count(); ++i) row.push_back(*statement->column(i));
    rows.push_back(show_row(row));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

class ServerMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv_server_migration_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Migrates the URL's database and checks the destination against a
  // second read of the source.
  // `failing` names the checks expected to fail (then the staging file is
  // read instead of the unpublished destination); a table whose values
  // check fails holds values the destination changed, and is not compared.
  void migrate_and_compare(const std::string& url_text, std::uint64_t batch, bool tls, const std::string& name,
                           std::string_view password, const std::set<std::string>& failing = {}) {
    SCOPED_TRACE(name);
    ServerMigrationRequest request;
    request.url = *ConnectionUrl::parse(url_text);
    request.destination = dir_ / name;
    request.batch = batch;
    auto outcome = connect_server(request);
    ASSERT_TRUE(outcome) << outcome.error().message() << " / " << outcome.error().detail();
    for (const auto& check : outcome->checks) EXPECT_EQ(check.passed, !failing.contains(check.name)) << format_check(check);
    ASSERT_EQ(outcome->destination, failing.empty() ? request.destination : fs::path());
    EXPECT_EQ(outcome->transport, tls ? "verified-tls" : "plaintext");
    EXPECT_EQ(outcome->peer.has_value(), tls);
    std::ifstream report_file(report_path(request.destination));
    std::string report((std::istreambuf_iterator<char>(report_file)), {});
    auto as_reported = *outcome;  // the report names the requested destination
    as_reported.destination = request.destination;
    EXPECT_EQ(report, render_report(as_reported));
    EXPECT_EQ(report.find(password), std::string::npos);

    auto reopened = open_migration_source(request.url, false);
    ASSERT_TRUE(reopened);
    auto tables = reopened->source->schema();
    ASSERT_TRUE(tables);
    auto database = connect::Database::open(failing.empty() ? request.destination.native() : outcome->staging.native(), {});
    ASSERT_TRUE(database);
    auto connection = database->connect();
    for (const auto& table : *tables) {
      auto expected = source_rows(*reopened->source, table);
      // A REAL -0.0 is stored as the integer 0 and reads back as 0.0, as in
      // SQLite; a NaN is stored as NULL, as SQLite stores no NaN.
      for (auto& row : expected) {
        for (auto at = row.find("R:-0 |"); at != std::string::npos; at = row.find("R:-0 |")) row.replace(at, 4, "R:0");
        for (auto at = row.find("R:nan |"); at != std::string::npos; at = row.find("R:nan |")) row.replace(at, 5, "NULL");
      }
      std::sort(expected.begin(), expected.end());
      if (!failing.contains("values." + table.target_name)) {
        EXPECT_EQ(destination_rows(connection, table), expected) << table.target_name;
      }
      auto created = connection.prepare("SELECT sql FROM sqlite_schema WHERE name = ?1");
      ASSERT_TRUE(created);
      ASSERT_TRUE(created->bind(1, *Value::owned_text(table.target_name)));
      ASSERT_TRUE(*created->step());
      EXPECT_EQ(created->column(0)->bytes().view(), create_table_sql(table));
    }
    reopened->source->finish();
  }

  fs::path dir_;
};

constexpr const char* kPgExtra = R"sql(
CREATE TABLE hidden (rowid text, v int4);
INSERT INTO hidden VALUES ('a', 1), ('b', 2), (NULL, 3);
CREATE TABLE nothing (a int4 PRIMARY KEY);
CREATE TABLE floats (id int4, f float8);
INSERT INTO floats VALUES (1, 'NaN'), (2, 'Infinity'), (3, '-Infinity'), (5, 1.5);
CREATE TABLE negzero (f float8);
INSERT INTO negzero VALUES ('-0');
)sql";

TEST_F(ServerMigration, PostgresPlainAndVerifiedTls) {
  auto& servers = RemoteServers::get();
  const auto* pg = servers.postgres();
  ASSERT_NE(pg, nullptr) << servers.failure();
  const auto* certs = servers.certificates();
  ASSERT_EQ(servers.postgres_sql(pg->tls_socket_dir, pg->tls_port, "CREATE DATABASE mig;", "postgres"), 0);
  ASSERT_EQ(servers.postgres_sql(pg->tls_socket_dir, pg->tls_port,
                                 std::string(kPgExtra) + "GRANT SELECT ON ALL TABLES IN SCHEMA public TO PUBLIC;",
                                 "mig"),
            0);
  std::string base = "postgres://scram_user:pw-scram@127.0.0.1:" + std::to_string(pg->tls_port);
  std::string tls = "?sslmode=verify-full&sslrootcert=" + certs->server_cert;
  // A numeric of 33 digits fits neither an integer nor a REAL: the copy of
  // kinds is reported and not published.
  const std::set<std::string> lossy = {"values.kinds", "digest.kinds"};
  migrate_and_compare(base + "/qv", 10000, false, "qv-plain.tvb", "pw-scram", lossy);
  migrate_and_compare(base + "/qv" + tls, 10000, true, "qv-tls.tvb", "pw-scram", lossy);
  // The infinities keep their bits and a NaN becomes NULL; -0.0 comes back
  // as 0.0 and fails its digest.
  migrate_and_compare(base + "/mig", 1, false, "mig-1.tvb", "pw-scram", {"digest.negzero"});
  migrate_and_compare(base + "/mig" + tls, 0, true, "mig-0.tvb", "pw-scram", {"digest.negzero"});
}

TEST_F(ServerMigration, MariadbPlainAndVerifiedTls) {
  auto& servers = RemoteServers::get();
  const auto* db = servers.mariadb();
  ASSERT_NE(db, nullptr) << servers.failure();
  const auto* certs = servers.certificates();
  ASSERT_EQ(servers.mariadb_sql(db->tls_socket,
                                "CREATE DATABASE mig; USE mig; CREATE TABLE hidden (`rowid` text, v int);"
                                "INSERT INTO hidden VALUES ('a', 1), (NULL, 2);"
                                "CREATE TABLE nothing (a int PRIMARY KEY);"
                                "CREATE TABLE floats (id int, f double); INSERT INTO floats VALUES (1, -0e0), (2, 1.5);"
                                "GRANT SELECT ON mig.* TO native;"),
            0);
  std::string base = "mysql://native:native-pw@127.0.0.1:" + std::to_string(db->tls_port);
  std::string tls = "?ssl-mode=verify_identity&ssl-ca=" + certs->server_cert;
  // A bigint unsigned past the signed range is reported and not published.
  const std::set<std::string> lossy = {"values.kinds", "digest.kinds"};
  migrate_and_compare(base + "/qv", 10000, false, "qv-plain.tvb", "native-pw", lossy);
  migrate_and_compare(base + "/qv" + tls, 10000, true, "qv-tls.tvb", "native-pw", lossy);
  migrate_and_compare(base + "/mig", 1, false, "mig-1.tvb", "native-pw");
  migrate_and_compare(base + "/mig" + tls, 0, true, "mig-0.tvb", "native-pw");
}

// Lends the rows of the inner source; before the named table is read it has
// the server end this session, as a server going away mid-migration does.
class EndedMidway : public MigrationSource {
 public:
  EndedMidway(MigrationSource& inner, std::string table, std::function<void()> end)
      : inner_(inner), table_(std::move(table)), end_(std::move(end)) {}
  Result<std::vector<SourceTable>> schema() override { return inner_.schema(); }
  Result<std::uint64_t> count_rows(const SourceTable& t) override { return inner_.count_rows(t); }
  Result<std::uint64_t> read_rows(const SourceTable& t, const RowReceiver& r) override {
    if (t.name == table_) end_();
    return inner_.read_rows(t, r);
  }
  std::string server_name() override { return inner_.server_name(); }
  std::optional<std::string> peer() override { return inner_.peer(); }
  Result<std::vector<SourceObject>> other_objects() override { return inner_.other_objects(); }
  void finish() override { inner_.finish(); }

 private:
  MigrationSource& inner_;
  std::string table_;
  std::function<void()> end_;
};

TEST_F(ServerMigration, AServerEndingTheSessionNamesItsReason) {
  auto& servers = RemoteServers::get();
  const auto* pg = servers.postgres();
  ASSERT_NE(pg, nullptr) << servers.failure();
  ServerMigrationRequest request;
  request.url = *ConnectionUrl::parse("postgres://md5_user:pw-md5@127.0.0.1:" + std::to_string(pg->plain_port) + "/qv");
  request.destination = dir_ / "ended.tvb";
  auto opened = open_migration_source(request.url, false);
  ASSERT_TRUE(opened) << opened.error().message();
  EndedMidway source(*opened->source, "kinds", [&] {
    ASSERT_EQ(servers.postgres_sql(pg->plain_socket_dir, pg->plain_port,
                                   "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'md5_user';"),
              0);
  });
  auto outcome = migrate_server(request, source, "plaintext", std::nullopt);
  opened->source->finish();
  ASSERT_FALSE(outcome);
  const std::string message(outcome.error().message());
  EXPECT_TRUE(message.starts_with("public.kinds could not be copied: ")) << message;
  EXPECT_EQ(message.find("database disk image is malformed"), std::string::npos) << message;
  EXPECT_GT(message.size(), std::string("public.kinds could not be copied: ").size() + 10) << message;
  EXPECT_TRUE(fs::exists(staging_path(request.destination)));
}

TEST_F(ServerMigration, RefusedTransportOpensNothing) {
  ServerMigrationRequest request;
  request.url = *ConnectionUrl::parse("postgres://u:p@127.0.0.1:1/x?sslmode=disable");
  request.destination = dir_ / "never.tvb";
  auto outcome = connect_server(request);
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(fs::exists(staging_path(request.destination)));
  EXPECT_EQ(std::string(outcome.error().message()).find("p@"), std::string::npos);
}

}  // namespace
}  // namespace qv::remote
