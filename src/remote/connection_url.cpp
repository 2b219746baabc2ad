/*
 * Turns the text of a connection URL into a ConnectionUrl and reads single settings back out of
 * its query parameters. The parse cuts the raw text at its separators first and percent-decodes
 * each piece afterwards, so an encoded separator inside a name or password stays plain data. A
 * missing host, port or user gets a default, but a missing database is an error. The first piece
 * that fails ends the parse.
 */
#include "remote/connection_url.h"

#include <cstdlib>

#include "base/ascii.h"
#include "base/utf8.h"
#include "remote/errors.h"
#include "remote/text_numbers.h"

namespace qv::remote {

namespace {

// Copies bytes as they are except for escapes; a + stays a +. For %41 the digits are 4 and 1, and
// 4 * 16 + 1 = 65 is the letter A.
Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return fail(misuse_error("a % in a connection URL must be followed by two hexadecimal digits"));
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // The check waits for the whole text because one character may be spread over several escapes,
  // as in %C3%A9.
  if (!utf8::well_formed(out)) return fail(misuse_error("a connection URL decoded to bytes that are not UTF-8"));
  return out;
}

Result<std::uint16_t> parse_port(std::string_view text) {
  auto value = parse_unsigned_decimal(text);
  // Tested before the cast, which would turn 65536 into 0.
  if (!value || *value > 65535) return fail(misuse_error("'" + std::string(text) + "' is not a port number"));
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::string> utf8_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::well_formed(value)) return std::nullopt;
  return std::string(value);
}

std::string default_user(ServerKind kind) {
  if (kind == ServerKind::Mysql) return utf8_environment("MYSQL_USER").value_or("root");
  for (const char* name : {"PGUSER", "USERNAME", "USER"}) {
    if (auto value = utf8_environment(name)) return *value;
  }
  return "postgres";
}

}  // namespace

Result<ConnectionUrl> ConnectionUrl::parse(std::string_view text) {
  ConnectionUrl url;
  struct Scheme {
    std::string_view prefix;
    ServerKind kind;
  };
  constexpr Scheme kSchemes[] = {{"postgres://", ServerKind::Postgres},
                                 {"postgresql://", ServerKind::Postgres},
                                 {"mysql://", ServerKind::Mysql},
                                 {"mariadb://", ServerKind::Mysql}};
  std::string_view rest;
  bool matched = false;
  for (const auto& scheme : kSchemes) {
    if (text.size() >= scheme.prefix.size() && ascii::equals_folded(text.substr(0, scheme.prefix.size()), scheme.prefix)) {
      url.kind = scheme.kind;
      rest = text.substr(scheme.prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) {
    return fail(misuse_error("a connection URL must begin postgres://, postgresql://, mysql:// or mariadb://"));
  }
  std::uint16_t default_port = url.kind == ServerKind::Mysql ? 3306 : 5432;

  std::string_view query;
  // The query is cut off first, so an @ or / in a parameter value cannot be taken for the end of
  // the user part or the start of the path.
  if (auto at = rest.find('?'); at != std::string_view::npos) {
    query = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }
  std::optional<std::string_view> user_part;
  // The last @ ends the user part, so a bare @ in the password stays in the password. Cutting here
  // before looking for a slash does the same for a bare slash.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    user_part = rest.substr(0, at);
    rest = rest.substr(at + 1);
  }
  std::string_view host_port = rest;
  std::string_view path;
  if (auto at = rest.find('/'); at != std::string_view::npos) {
    host_port = rest.substr(0, at);
    path = rest.substr(at + 1);
  }

  // An IPv6 host holds colons itself, so only a colon right after the ] begins a port. In
  // [::1]:5433 the ] is at index 4, the host is the 3 characters from index 1, and the port text
  // starts at index 6.
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) {
      return fail(misuse_error("an IPv6 host in a connection URL must be closed with ]"));
    }
    url.port = default_port;
    if (close + 1 < host_port.size() && host_port[close + 1] == ':') {
      QV_TRY(url.port, parse_port(host_port.substr(close + 2)));
    }
    QV_TRY(url.host, percent_decode(host_port.substr(1, close - 1)));
  } else {
    std::string_view host_text = host_port;
    std::optional<std::string_view> port_text;
    if (auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
      host_text = host_port.substr(0, colon);
      port_text = host_port.substr(colon + 1);
    }
    QV_TRY(url.host, percent_decode(host_text));
    if (url.host.empty()) url.host = "127.0.0.1";
    url.port = default_port;
    if (port_text) {
      QV_TRY(url.port, parse_port(*port_text));
    }
  }

  if (user_part) {
    std::string_view user_text = *user_part;
    std::optional<std::string_view> password_text;
    // The first colon divides, so a password may contain colons while a user name must write its
    // own as %3A. A colon with nothing after it sets an empty password, which differs from no
    // password.
    if (auto colon = user_text.find(':'); colon != std::string_view::npos) {
      password_text = user_text.substr(colon + 1);
      user_text = user_text.substr(0, colon);
    }
    QV_TRY(url.user, percent_decode(user_text));
    if (password_text) {
      QV_TRY(url.password, percent_decode(*password_text));
    }
  }
  if (url.user.empty()) url.user = default_user(url.kind);

  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    std::string_view name = piece, value;
    // Only the first = divides: a=b=c is the name a with the value b=c. A piece without = keeps an
    // empty value.
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    QV_TRY(auto decoded_name, percent_decode(name));
    QV_TRY(auto decoded_value, percent_decode(value));
    url.parameters.emplace_back(std::move(decoded_name), std::move(decoded_value));
  }

  QV_TRY(url.database, percent_decode(path));
  if (url.database.empty()) {
    std::string scheme = url.kind == ServerKind::Mysql ? "mysql" : "postgres";
    return fail(misuse_error("the " + scheme + " URL names no database; write it after the host, as " + scheme +
                             "://host/dbname"));
  }
  return url;
}

// The name wins over the alias wherever the two stand in the list, hence two passes. The view
// returned points into parameters and lasts only as long as that list stays unchanged.
std::optional<std::string_view> url_parameter(const UrlParameters& parameters, std::string_view name,
                                              std::string_view alias) {
  for (const auto& [key, value] : parameters) {
    if (ascii::equals_folded(key, ascii_lower(name))) return std::string_view(value);
  }
  for (const auto& [key, value] : parameters) {
    if (ascii::equals_folded(key, ascii_lower(alias))) return std::string_view(value);
  }
  return std::nullopt;
}

std::uint64_t connect_timeout_secs(const UrlParameters& parameters) {
  // A connect_timeout that is present but unusable does not fall through to timeout:
  // connect_timeout=0 with timeout=5 gives 30.
  auto value = url_parameter(parameters, "connect_timeout", "timeout");
  if (!value) return 30;
  auto seconds = parse_unsigned_decimal(*value);
  if (!seconds || *seconds == 0) return 30;
  return *seconds;
}

std::optional<std::string> sslrootcert_param(const UrlParameters& parameters) {
  auto value = url_parameter(parameters, "sslrootcert", "ssl-ca");
  if (!value || value->empty()) return std::nullopt;
  return std::string(*value);
}

}  // namespace qv::remote
