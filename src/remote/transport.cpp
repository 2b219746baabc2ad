/*
 * Turns the connection URL and the plaintext flag into one transport, or into a refusal that says
 * what to write instead. The policy first finds out whether the host is loopback, then branches on
 * the sslmode parameter: absent, verified, disabled, left to the server, or unknown. Plaintext
 * comes out only for a loopback host or when sslmode=disable and the flag are given together.
 */
#include "remote/transport.h"

#include <arpa/inet.h>

#include <string>

#include "remote/errors.h"
#include "remote/stream.h"
#include "remote/text_numbers.h"

namespace qv::remote {

namespace {

}  // namespace

std::string_view transport_text(Transport transport) {
  return transport == Transport::VerifiedTls ? "verified-tls" : "plaintext";
}

bool is_loopback_host(std::string_view host) {
  // inet_pton reads up to a null byte, which a string_view need not have, so the host is copied
  // first.
  std::string text(host);
  std::string lowered = ascii_lower(text);
  if (lowered == "localhost" || lowered == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Result<Transport> transport_policy(const ConnectionUrl& url, bool insecure_plaintext) {
  std::string address = server_address(url.host, url.port);
  bool loopback = is_loopback_host(url.host);
  auto mode = url_parameter(url.parameters, "sslmode", "ssl-mode");
  if (!mode) {
    // Without sslmode, loopback is plaintext whether or not the flag was passed.
    if (loopback) return Transport::Plaintext;
    if (insecure_plaintext) {
      return fail(misuse_error(
          "--insecure-plaintext was passed and the URL does not say sslmode=disable, so it is not clear which you "
          "meant. Write sslmode=disable in the URL to connect to " +
          address + " in the clear, or drop --insecure-plaintext to use verified TLS."));
    }
    return Transport::VerifiedTls;
  }
  std::string value = ascii_lower(*mode);
  // Each of these spellings asks for the same verified TLS, so "require" is no weaker than
  // "verify-full" here, and the flag does not change the outcome.
  for (std::string_view verified :
       {"require", "required", "verify-ca", "verify_ca", "verify-full", "verify-identity", "verify_identity"}) {
    if (value == verified) return Transport::VerifiedTls;
  }
  if (value == "disable" || value == "disabled") {
    if (loopback || insecure_plaintext) return Transport::Plaintext;
    return fail(misuse_error("sslmode=disable would send this migration's credentials and every row it reads to " +
                             address +
                             " in the clear. Pass --insecure-plaintext as well if that is really what you want, or "
                             "drop sslmode=disable to use verified TLS."));
  }
  // Refused for loopback hosts as well.
  if (value == "allow" || value == "prefer" || value == "preferred") {
    return fail(misuse_error(
        "sslmode=" + std::string(*mode) +
        " means \"encrypt if the server happens to allow it\", so whether your credentials crossed the network in the "
        "clear is decided by the server and is not reported anywhere. Write sslmode=require for verified TLS, or "
        "sslmode=disable together with --insecure-plaintext to say plaintext is what you want."));
  }
  return fail(misuse_error("sslmode=" + value +
                           " is not a transport this client knows. It takes 'require' for verified TLS, or 'disable' "
                           "for plaintext."));
}

}  // namespace qv::remote
