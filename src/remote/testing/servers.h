#pragma once
// Private PostgreSQL 15 and MariaDB 10.11 servers for the remote clients'
// tests, started on 127.0.0.1 at free ports with temporary data directories
// the first time a test asks, and stopped when the test program ends.
//
// PostgreSQL: one instance with ssl=on (roles trust_user, password_user,
// md5_user, scram_user and the hostssl-only ssl_user) and one with ssl=off;
// both hold the database "qv" of kPostgresData and an empty database "empty".
// MariaDB: one instance with TLS (accounts native, needs_ssl, ed) and one with
// --skip-ssl; both hold the database "qv" of kMariadbData and "empty".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::remote::testing {

struct Certificates {
  std::string server_cert;  // self-signed, for IP:127.0.0.1 and DNS:localhost
  std::string server_key;
  std::string other_cert;   // self-signed, for DNS:other.example
  std::string other_key;
};

struct PostgresServers {
  std::uint16_t tls_port = 0;
  std::uint16_t plain_port = 0;
  std::string tls_socket_dir;
  std::string plain_socket_dir;
  std::string tls_log;  // the ssl=on instance's log, with every statement
};

struct MariadbServers {
  std::uint16_t tls_port = 0;
  std::uint16_t plain_port = 0;
  std::string tls_socket;
  std::string plain_socket;
};

// The accounts and passwords the fixtures create.
inline constexpr std::string_view kPgPassword = "pw-clear";
inline constexpr std::string_view kPgMd5Password = "pw-md5";
inline constexpr std::string_view kPgScramPassword = "pw-scram";
inline constexpr std::string_view kPgSslPassword = "pw-ssl";
inline constexpr std::string_view kMysqlNativePassword = "native-pw";
inline constexpr std::string_view kMysqlSslPassword = "ssl-pw";

class RemoteServers {
 public:
  static RemoteServers& get();
  // The servers, started on first use; null when they could not be started
  // (failure() says why).
  const Certificates* certificates();
  const PostgresServers* postgres();
  const MariadbServers* mariadb();
  const std::string& failure() const { return failure_; }
  // The temporary directory holding the servers, their logs and the clients' logs.
  const std::string& root() const { return root_; }

  // Runs SQL as the superuser over the socket: 0 on success.
  int postgres_sql(const std::string& socket_dir, std::uint16_t port, std::string_view sql,
                   std::string_view database = "qv");
  int mariadb_sql(const std::string& socket, std::string_view sql);
  void stop();

 private:
  RemoteServers() = default;
  bool start_postgres();
  bool start_mariadb();
  bool make_certificates();

  std::string root_;
  std::string failure_;
  bool certificates_tried_ = false, postgres_tried_ = false, mariadb_tried_ = false;
  bool certificates_ok_ = false, postgres_ok_ = false, mariadb_ok_ = false;
  Certificates certificates_;
  PostgresServers postgres_;
  MariadbServers mariadb_;
  struct Running {
    int pid;
    std::string stop_kind;  // "pg:<data dir>" or "kill"
  };
  std::vector<Running> running_;
};

}  // namespace qv::remote::testing
