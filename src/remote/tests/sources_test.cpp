// The PostgreSQL and MariaDB sources read whole through open_migration_source,
// plain and over verified TLS, against the private test servers.

#include <gtest/gtest.h>

#include "remote/connection_url.h"
#include "remote/open_migration_source.h"
#include "remote/testing/servers.h"

namespace qv::remote {
namespace {

using testing::RemoteServers;

std::string pg_url(std::uint16_t port, std::string_view user, std::string_view password, std::string_view query) {
  return "postgres://" + std::string(user) + ":" + std::string(password) + "@127.0.0.1:" + std::to_string(port) +
         "/qv" + std::string(query);
}

// Reads every table whole and checks each count; gives the rows read.
std::uint64_t read_every_table(MigrationSource& source) {
  auto tables = source.schema();
  EXPECT_TRUE(tables) << tables.error().detail();
  if (!tables) return 0;
  std::uint64_t total = 0;
  for (const auto& table : *tables) {
    auto read = source.read_rows(table, [](std::span<const Value>) -> Result<void> { return {}; });
    EXPECT_TRUE(read) << table.name << ": " << read.error().message() << read.error().detail();
    auto count = source.count_rows(table);
    EXPECT_TRUE(count);
    if (read && count) {
      EXPECT_EQ(*read, *count) << table.name;
      total += *read;
    }
  }
  return total;
}

TEST(Sources, PostgresReadWholePlainAndTls) {
  auto& servers = RemoteServers::get();
  const auto* pg = servers.postgres();
  ASSERT_NE(pg, nullptr) << servers.failure();
  const auto* certs = servers.certificates();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    auto url = ConnectionUrl::parse(
        pg_url(pg->tls_port, "scram_user", "pw-scram", tls ? "?sslmode=require&sslrootcert=" + certs->server_cert : ""));
    ASSERT_TRUE(url);
    auto opened = open_migration_source(*url, false);
    ASSERT_TRUE(opened) << opened.error().message() << opened.error().detail();
    auto& source = *opened->source;
    EXPECT_GT(read_every_table(source), 20000u);
    EXPECT_EQ(opened->peer.has_value(), tls);
    source.finish();
  }
}

TEST(Sources, MariadbReadWholePlainAndTls) {
  auto& servers = RemoteServers::get();
  const auto* db = servers.mariadb();
  ASSERT_NE(db, nullptr) << servers.failure();
  const auto* certs = servers.certificates();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    auto url = ConnectionUrl::parse("mysql://native:native-pw@127.0.0.1:" + std::to_string(db->tls_port) + "/qv" +
                                    (tls ? "?ssl-mode=required&ssl-ca=" + certs->server_cert : std::string()));
    ASSERT_TRUE(url);
    auto opened = open_migration_source(*url, false);
    ASSERT_TRUE(opened) << opened.error().message() << opened.error().detail();
    auto& source = *opened->source;
    EXPECT_GT(read_every_table(source), 0u);
    EXPECT_EQ(opened->peer.has_value(), tls);
    source.finish();
  }
}

}  // namespace
}  // namespace qv::remote
