#pragma once
// How a server connection travels, decided once from the URL and the
// --insecure-plaintext flag, refusing every setting that leaves it to the server.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "remote/connection_url.h"

namespace qv::remote {

enum class Transport : std::uint8_t { Plaintext = 0, VerifiedTls = 1 };

// "plaintext" or "verified-tls".
std::string_view transport_text(Transport transport);

Result<Transport> transport_policy(const ConnectionUrl& url, bool insecure_plaintext);

// An IP literal of a loopback address, or localhost (with or without the
// final dot, any case); never resolved.
bool is_loopback_host(std::string_view host);

}  // namespace qv::remote
