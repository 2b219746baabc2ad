// Connection URLs, their parameters and the transport chosen from them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "remote/connection_url.h"
#include "remote/transport.h"

namespace qv::remote {
namespace {

// Runs the body with the environment variables set (or unset when null) and restores them.
class ScopedEnvironment {
 public:
  // Names in one list must be distinct. The old values are put back in list order, so a name given
  // twice would end with the first value set here, not with the one it had before.
  ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (auto [name, value] : values) {
      const char* old = getenv(name);
      // The old value is copied into a string before setenv runs, since the pointer from getenv
      // may not survive a change to the environment.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) setenv(name, value, 1); else unsetenv(name);
    }
  }
  // Runs on early returns too, so an ASSERT that ends a test still leaves the environment as it
  // was found.
  ~ScopedEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
    }
  }

 private:
  // An empty optional means the variable was unset, which differs from a variable set to the empty
  // string; the destructor unsets the first and sets the second.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ConnectionUrl, ParsesHostsPortsUsersAndDatabases) {
  // Default users come from the environment, so both are pinned: without MYSQL_USER the mysql rows
  // expect root, and the postgres rows without a user expect pguser.
  ScopedEnvironment env({{"MYSQL_USER", nullptr}, {"PGUSER", "pguser"}});
  struct Case {
    const char* text;
    ServerKind kind;
    const char* host;
    std::uint16_t port;
    const char* user;
    // Absent and empty passwords are told apart: "h/db" gives nullopt, while "u:@h/db" gives an
    // empty string.
    std::optional<std::string> password;
    const char* database;
  };
  const Case cases[] = {
      {"MARIADB://h/db", ServerKind::Mysql, "h", 3306, "root", std::nullopt, "db"},
      {"mysql://u@/db", ServerKind::Mysql, "127.0.0.1", 3306, "u", std::nullopt, "db"},
      {"mysql://u@:3307/db", ServerKind::Mysql, "127.0.0.1", 3307, "u", std::nullopt, "db"},
      {"mysql://h:+3306/db", ServerKind::Mysql, "h", 3306, "root", std::nullopt, "db"},
      {"mysql://h/a%2Fb", ServerKind::Mysql, "h", 3306, "root", std::nullopt, "a/b"},
      {"postgres://[::1]:6543/db", ServerKind::Postgres, "::1", 6543, "pguser", std::nullopt, "db"},
      {"postgres://[::1]/db", ServerKind::Postgres, "::1", 5432, "pguser", std::nullopt, "db"},
      {"postgres://[::1]x/db", ServerKind::Postgres, "::1", 5432, "pguser", std::nullopt, "db"},
      {"postgresql://:secret@h/db", ServerKind::Postgres, "h", 5432, "pguser", "secret", "db"},
      {"postgres://u:@h/db", ServerKind::Postgres, "h", 5432, "u", "", "db"},
      {"postgres://u:p@ss@h/d/e", ServerKind::Postgres, "h", 5432, "u", "p@ss", "d/e"},
      {"MySQL://u:p%40@h:0/db?x=1", ServerKind::Mysql, "h", 0, "u", "p@", "db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ConnectionUrl::parse(c.text);
    // The result is dereferenced below, so a failed parse must end the test here; the remaining
    // rows are then not run.
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->kind, c.kind);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->database, c.database);
  }
}

TEST(ConnectionUrl, RefusesWithTheFirstFault) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/db", "a connection URL must begin postgres://, postgresql://, mysql:// or mariadb://"},
      {"postgres://[::1/db", "an IPv6 host in a connection URL must be closed with ]"},
      {"mysql://h:abc/db", "'abc' is not a port number"},
      {"mysql://h:/db", "'' is not a port number"},
      {"mysql://h:70000/db", "'70000' is not a port number"},
      {"mysql://h%zz:abc/db", "a % in a connection URL must be followed by two hexadecimal digits"},
      {"mysql://[h%zz]:abc/db", "'abc' is not a port number"},
      {"mysql://h", "the mysql URL names no database; write it after the host, as mysql://host/dbname"},
      {"mariadb://h/", "the mysql URL names no database; write it after the host, as mysql://host/dbname"},
      {"postgresql://h/", "the postgres URL names no database; write it after the host, as postgres://host/dbname"},
      {"mysql://h/a%2", "a % in a connection URL must be followed by two hexadecimal digits"},
      {"mysql://h/a%zz", "a % in a connection URL must be followed by two hexadecimal digits"},
      {"mysql://h/%FF", "a connection URL decoded to bytes that are not UTF-8"},
  };
  for (auto [text, message] : cases) {
    SCOPED_TRACE(text);
    auto url = ConnectionUrl::parse(text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().code(), PrimaryCode::Misuse);
    EXPECT_EQ(url.error().message(), message);
    // The detail repeats the message, so a caller that shows either one gives the same text.
    EXPECT_EQ(url.error().detail(), message);
  }
}

TEST(ConnectionUrl, DefaultUsersComeFromTheEnvironmentInOrder) {
  struct Case {
    const char* pguser;
    const char* username;
    const char* user;
    const char* mysql_user;
    const char* postgres_default;
    const char* mysql_default;
  };
  // For postgres the order is PGUSER, USERNAME, USER, then "postgres"; for mysql it is MYSQL_USER,
  // then "root". Row 2 has no PGUSER and so takes "b" from USERNAME, while mysql ignores both
  // general variables and gives root. The value "\xff" is not UTF-8 and counts as unset: in row 4
  // it falls through to "postgres", and in row 3 to "root".
  const Case cases[] = {
      {"a", "b", "c", "m", "a", "m"},
      {nullptr, "b", "c", nullptr, "b", "root"},
      {nullptr, nullptr, "c", "\xff", "c", "root"},
      {"\xff", nullptr, nullptr, nullptr, "postgres", "root"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each row starts from the original environment and not
    // from the row before.
    ScopedEnvironment env(
        {{"PGUSER", c.pguser}, {"USERNAME", c.username}, {"USER", c.user}, {"MYSQL_USER", c.mysql_user}});
    EXPECT_EQ(ConnectionUrl::parse("postgres://h/db")->user, c.postgres_default);
    // The empty user before the @ counts as no user, so the default applies here as well.
    EXPECT_EQ(ConnectionUrl::parse("mysql://@h/db")->user, c.mysql_default);
  }
}

TEST(ConnectionUrl, ParametersTimeoutsAndRootFiles) {
  // Empty pieces between ampersands are dropped, and a name without an equals sign gets an empty
  // value, so only two parameters remain.
  auto url = ConnectionUrl::parse("mysql://h/db?&&sslmode=require&x");
  ASSERT_TRUE(url);
  UrlParameters expected{{"sslmode", "require"}, {"x", ""}};
  EXPECT_EQ(url->parameters, expected);

  // A value that is not a positive whole number falls back to 30 seconds rather than failing:
  // zero, a negative, a leading space, letters, or a number too large for 64 bits. A plus sign is
  // accepted. In the last row connect_timeout wins over timeout although it comes second and is
  // written in capitals.
  const std::pair<UrlParameters, std::uint64_t> timeouts[] = {
      {{}, 30},
      {{{"connect_timeout", "0"}}, 30},
      {{{"connect_timeout", "-5"}}, 30},
      {{{"connect_timeout", " 5"}}, 30},
      {{{"connect_timeout", "abc"}}, 30},
      {{{"connect_timeout", "99999999999999999999"}}, 30},
      {{{"connect_timeout", "+7"}}, 7},
      {{{"timeout", "4"}}, 4},
      {{{"timeout", "4"}, {"CONNECT_TIMEOUT", "9"}}, 9},
  };
  for (const auto& [parameters, seconds] : timeouts) EXPECT_EQ(connect_timeout_secs(parameters), seconds);

  EXPECT_EQ(sslrootcert_param({}), std::nullopt);
  // An empty path counts as none given.
  EXPECT_EQ(sslrootcert_param({{"sslrootcert", ""}}), std::nullopt);
  // sslrootcert wins over ssl-ca whatever their order in the URL.
  EXPECT_EQ(sslrootcert_param({{"ssl-ca", "/b"}, {"sslrootcert", "/a"}}), "/a");
  EXPECT_EQ(sslrootcert_param({{"ssl-ca", "/b"}}), "/b");
}

TEST(TransportPolicy, ChoosesOrRefuses) {
  const char* disable =
      "sslmode=disable would send this migration's credentials and every row it reads to <a> in the clear. Pass "
      "--insecure-plaintext as well if that is really what you want, or drop sslmode=disable to use verified TLS.";
  // The text is taken by value, so the template in disable stays unchanged for the next row. It
  // must contain "<a>": otherwise find gives npos and replace throws.
  auto with_address = [](std::string text, std::string address) {
    return text.replace(text.find("<a>"), 3, address);
  };
  struct Case {
    const char* url;
    bool flag;
    // Empty when the policy must refuse; message then holds the exact text, and is not looked at
    // for rows that succeed.
    std::optional<Transport> transport;
    std::string message;
  };
  const Case cases[] = {
      {"postgres://h/d?sslmode=REQUIRE", false, Transport::VerifiedTls, ""},
      {"postgres://h/d?SSLMODE=require", false, Transport::VerifiedTls, ""},
      {"mysql://h/d?ssl-mode=VERIFY_IDENTITY", false, Transport::VerifiedTls, ""},
      {"mysql://h/d?ssl-mode=disable&sslmode=verify-ca", false, Transport::VerifiedTls, ""},
      {"postgres://localhost/d?sslmode=require", false, Transport::VerifiedTls, ""},
      {"postgres://127.0.0.1/d", false, Transport::Plaintext, ""},
      {"postgres://127.9.9.9/d", true, Transport::Plaintext, ""},
      {"postgres://[::1]/d", false, Transport::Plaintext, ""},
      {"postgres://LOCALHOST/d", false, Transport::Plaintext, ""},
      {"postgres://localhost./d", false, Transport::Plaintext, ""},
      {"postgres://db.example/d", false, Transport::VerifiedTls, ""},
      {"postgres://128.0.0.1/d", false, Transport::VerifiedTls, ""},
      {"postgres://db.example/d?sslmode=disable", true, Transport::Plaintext, ""},
      {"postgres://db.example/d?sslmode=disabled", true, Transport::Plaintext, ""},
      {"postgres://localhost/d?sslmode=disable", false, Transport::Plaintext, ""},
      {"postgres://db.example:7/d?sslmode=disable", false, std::nullopt, with_address(disable, "db.example:7")},
      {"postgres://[2001:db8::1]/d?sslmode=disable", false, std::nullopt, with_address(disable, "[2001:db8::1]:5432")},
      {"postgres://localhost/d?sslmode=Prefer", true, std::nullopt,
       "sslmode=Prefer means \"encrypt if the server happens to allow it\", so whether your credentials crossed the "
       "network in the clear is decided by the server and is not reported anywhere. Write sslmode=require for "
       "verified TLS, or sslmode=disable together with --insecure-plaintext to say plaintext is what you want."},
      {"mysql://h/d?ssl-mode=Bogus", false, std::nullopt,
       "sslmode=bogus is not a transport this client knows. It takes 'require' for verified TLS, or 'disable' for "
       "plaintext."},
      {"mysql://h/d?sslmode=", false, std::nullopt,
       "sslmode= is not a transport this client knows. It takes 'require' for verified TLS, or 'disable' for "
       "plaintext."},
      {"mysql://h/d", true, std::nullopt,
       "--insecure-plaintext was passed and the URL does not say sslmode=disable, so it is not clear which you meant. "
       "Write sslmode=disable in the URL to connect to h:3306 in the clear, or drop --insecure-plaintext to use "
       "verified TLS."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = ConnectionUrl::parse(c.url);
    ASSERT_TRUE(url);
    auto transport = transport_policy(*url, c.flag);
    if (c.transport) {
      ASSERT_TRUE(transport) << transport.error().message();
      EXPECT_EQ(*transport, *c.transport);
    } else {
      ASSERT_FALSE(transport);
      EXPECT_EQ(transport.error().code(), PrimaryCode::Misuse);
      EXPECT_EQ(transport.error().message(), c.message);
    }
  }
  EXPECT_EQ(transport_text(Transport::Plaintext), "plaintext");
  EXPECT_EQ(transport_text(Transport::VerifiedTls), "verified-tls");
  // Near misses: an address one past "::1", and a name that merely begins with localhost.
  EXPECT_FALSE(is_loopback_host("::2"));
  EXPECT_FALSE(is_loopback_host("localhostx"));
}

}  // namespace
}  // namespace qv::remote
