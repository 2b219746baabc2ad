// The MySQL greeting, the handshake response, TLS inside the protocol and the
// authentication exchange.

#include <cstdlib>

#include "base/hash.h"
#include "base/utf8.h"
#include "remote/digests.h"
#include "remote/errors.h"
#include "remote/mysql_connection.h"
#include "remote/tls.h"

namespace qv::remote {

namespace {

constexpr std::uint32_t kClientSsl = 0x800;
constexpr std::uint32_t kSecureConnection = 0x8000;
constexpr std::uint32_t kPluginAuth = 0x80000;
constexpr std::uint32_t kClientFlags = 0x0028A20D;
constexpr std::uint8_t kUtf8mb4 = 45;

std::string some_byte(const std::vector<std::uint8_t>& payload, std::size_t index) {
  return index < payload.size() ? "Some(" + std::to_string(payload[index]) + ")" : "None";
}

void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_lenenc(std::vector<std::uint8_t>& out, std::uint64_t value) {
  if (value <= 250) {
    out.push_back(static_cast<std::uint8_t>(value));
    return;
  }
  std::size_t bytes = value <= 0xFFFF ? 2 : value <= 0xFFFFFF ? 3 : 8;
  out.push_back(bytes == 2 ? 0xFC : bytes == 3 ? 0xFD : 0xFE);
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::string mysql_password(const ConnectionUrl& url) {
  if (url.password) return *url.password;
  const char* environment = std::getenv("MYSQL_PWD");
  if (environment != nullptr && *environment != 0 && utf8::well_formed(environment)) return environment;
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> mysql_auth_response(std::string_view plugin, std::span<const std::uint8_t> password,
                                                      std::span<const std::uint8_t> challenge) {
  if (password.empty()) return std::vector<std::uint8_t>{};
  if (plugin == "mysql_clear_password") {
    std::vector<std::uint8_t> out(password.begin(), password.end());
    out.push_back(0);
    return out;
  }
  if (plugin == "mysql_native_password") {
    auto first = sha1(password);
    auto second = sha1(first);
    std::vector<std::uint8_t> mixed(challenge.begin(), challenge.end());
    mixed.insert(mixed.end(), second.begin(), second.end());
    auto third = sha1(mixed);
    std::vector<std::uint8_t> out(20);
    for (int i = 0; i < 20; ++i) out[i] = first[i] ^ third[i];
    return out;
  }
  if (plugin == "caching_sha2_password") {
    auto first = hash::sha256(password);
    auto second = hash::sha256(first);
    auto second_twice = hash::sha256(second);
    std::vector<std::uint8_t> mixed(second_twice.begin(), second_twice.end());
    mixed.insert(mixed.end(), challenge.begin(), challenge.end());
    auto third = hash::sha256(mixed);
    std::vector<std::uint8_t> out(32);
    for (int i = 0; i < 32; ++i) out[i] = first[i] ^ third[i];
    return out;
  }
  return fail(misuse_error("the account authenticates with the " + std::string(plugin) +
                           " plugin, which this migration client does not speak. It speaks mysql_native_password and "
                           "caching_sha2_password's fast path."));
}

Result<void> MysqlConnection::handshake(Transport transport) {
  QV_TRY(auto greeting, read_packet());
  if (!greeting.empty() && greeting[0] == 0xFF) return fail(mysql_error(greeting));
  if (greeting.empty() || greeting[0] != 10) {
    return fail(remote_error(code::kCorrupt, "the server greeted with protocol version " + some_byte(greeting, 0) +
                                                 "; this client speaks 10"));
  }
  std::span<const std::uint8_t> payload(greeting);
  std::size_t p = 1;
  std::string version = read_cstring(payload, p);
  if (payload.size() < p + 12) return fail(remote_error(code::kCorrupt, "the greeting carried no challenge"));
  std::vector<std::uint8_t> challenge(payload.begin() + static_cast<std::ptrdiff_t>(p + 4),
                                      payload.begin() + static_cast<std::ptrdiff_t>(p + 12));
  if (payload.size() <= p + 15) {
    return fail(remote_error(code::kCorrupt, "the greeting ended before its capability flags"));
  }
  auto byte_at = [&](std::size_t i) -> std::uint32_t { return i < payload.size() ? payload[i] : 0; };
  std::uint32_t server = (byte_at(p + 14) << 8) | (byte_at(p + 18) << 16) | (byte_at(p + 19) << 24);
  std::uint32_t challenge_length = byte_at(p + 20);
  std::size_t position = p + 31;
  if ((server & kSecureConnection) != 0) {
    std::size_t part = challenge_length < 8 ? 0 : challenge_length - 8;
    if (part < 13) part = 13;
    if (payload.size() < p + 31 + part) {
      return fail(remote_error(code::kCorrupt, "the greeting's challenge is shorter than it declared"));
    }
    challenge.insert(challenge.end(), payload.begin() + static_cast<std::ptrdiff_t>(p + 31),
                     payload.begin() + static_cast<std::ptrdiff_t>(p + 31 + part - 1));
    position = p + 31 + part;
  }
  std::string plugin = "mysql_native_password";
  if ((server & kPluginAuth) != 0) plugin = read_cstring(payload, position);
  server_version = version;

  std::uint32_t flags = kClientFlags;
  if (transport == Transport::VerifiedTls) {
    if ((server & kClientSsl) == 0) {
      return fail(misuse_error(server_address(url.host, url.port) +
                               " does not offer TLS, so this migration stopped before it sent a password. Turn TLS on "
                               "at the server, or - only for a loopback address or a network you trust - write "
                               "ssl-mode=disable in the URL and pass --insecure-plaintext."));
    }
    flags |= kClientSsl;
  }
  if ((server & kClientDeprecateEof) != 0) flags |= kClientDeprecateEof;
  capabilities = flags;

  std::string password = mysql_password(url);
  QV_TRY(auto response, mysql_auth_response(plugin, byte_span(password), challenge));

  std::vector<std::uint8_t> head;
  put_u32_le(head, flags);
  put_u32_le(head, 16'777'216);
  head.push_back(kUtf8mb4);
  head.resize(head.size() + 23, 0);
  if (transport == Transport::VerifiedTls) {
    QV_TRY_VOID(write_packet(head));
    auto roots = sslrootcert_param(url.parameters);
    QV_TRY_VOID(tls_connect(stream, url.host, roots ? std::optional<std::string_view>(*roots) : std::nullopt));
  }
  std::vector<std::uint8_t> answer = head;
  answer.insert(answer.end(), url.user.begin(), url.user.end());
  answer.push_back(0);
  put_lenenc(answer, response.size());
  answer.insert(answer.end(), response.begin(), response.end());
  answer.insert(answer.end(), url.database.begin(), url.database.end());
  answer.push_back(0);
  answer.insert(answer.end(), plugin.begin(), plugin.end());
  answer.push_back(0);
  QV_TRY_VOID(write_packet(answer));

  for (int reply = 0; reply < kMysqlAuthReplyLimit; ++reply) {
    QV_TRY(auto packet, read_packet());
    if (packet.empty()) return fail(remote_error(code::kCorrupt, "unexpected handshake reply None from the server"));
    switch (packet[0]) {
      case 0x00:
        return {};
      case 0x01:
        if (packet.size() >= 2 && packet[1] == 3) break;
        if (packet.size() >= 2 && packet[1] == 4) {
          return fail(misuse_error(
              "the account uses caching_sha2_password and the server's cache does not hold it, so it is asking for "
              "the full RSA or TLS exchange this migration client does not speak. Connect once with the mysql client "
              "to prime the cache, or run the migration as an account created with IDENTIFIED WITH "
              "mysql_native_password."));
        }
        return fail(remote_error(code::kCorrupt,
                                 "the server sent auth data this client does not understand: " + some_byte(packet, 1)));
      case 0xFE: {
        std::span<const std::uint8_t> request(packet);
        std::size_t at = 1;
        std::string switched = read_cstring(request, at);
        std::size_t end = at;
        while (end < request.size() && request[end] != 0) ++end;
        auto new_challenge = request.subspan(std::min(at, request.size()), end - std::min(at, request.size()));
        QV_TRY(auto switched_response, mysql_auth_response(switched, byte_span(password), new_challenge));
        QV_TRY_VOID(write_packet(switched_response));
        break;
      }
      case 0xFF:
        return fail(mysql_error(packet));
      default:
        return fail(remote_error(code::kCorrupt, "unexpected handshake reply " + some_byte(packet, 0) + " from the server"));
    }
  }
  return fail(remote_error(code::kCorrupt, "the server sent more than " + std::to_string(kMysqlAuthReplyLimit) +
                                               " authentication replies without accepting or refusing the account"));
}

}  // namespace qv::remote
