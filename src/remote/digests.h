#pragma once
// The small digests and codings the server handshakes need: SHA-1 (MySQL's
// native password), MD5 (PostgreSQL's md5 answer) and standard base64 (SCRAM).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::remote {

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> bytes);
// MD5 as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

// Standard base64 (RFC 4648) with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Skips carriage returns and line feeds, stops at the first "=", and refuses
// any other character outside the standard alphabet.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

inline std::span<const std::uint8_t> byte_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace qv::remote
