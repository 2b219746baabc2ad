#pragma once
// A database server's connection URL: kind, user, password, host, port,
// database and the query parameters in the order written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv::remote {

enum class ServerKind : std::uint8_t { Postgres = 0, Mysql = 1 };

using UrlParameters = std::vector<std::pair<std::string, std::string>>;

struct ConnectionUrl {
  ServerKind kind = ServerKind::Postgres;
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::optional<std::string> password;
  std::string database;
  UrlParameters parameters;

  static Result<ConnectionUrl> parse(std::string_view text);
  ConnectionUrl clone() const { return *this; }
};

// The value of the first pair named `name` (ASCII case-insensitive), else of
// the first named `alias`.
std::optional<std::string_view> url_parameter(const UrlParameters& parameters, std::string_view name,
                                              std::string_view alias);
// The connect time-out in seconds: connect_timeout (or timeout), 30 when
// absent, not a whole decimal number, zero or too large.
std::uint64_t connect_timeout_secs(const UrlParameters& parameters);
// The trusted-roots file: sslrootcert (or ssl-ca), absent when empty.
std::optional<std::string> sslrootcert_param(const UrlParameters& parameters);

}  // namespace qv::remote
