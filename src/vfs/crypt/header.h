#pragma once
// The encrypted file's header: two 4096-byte slots beginning "QVDCRYPT", each
// carrying the file's data key wrapped under the key-encryption key.

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/crypt/aead.h"
#include "base/crypt/kdf.h"

namespace qv::crypt {

inline constexpr std::uint8_t kMagic[8] = {'Q', 'V', 'D', 'C', 'R', 'Y', 'P', 'T'};
inline constexpr std::size_t kSlotSize = 4096;
inline constexpr std::size_t kHeaderSize = 2 * kSlotSize;
inline constexpr std::uint32_t kLayoutSingle = 1;
inline constexpr std::uint32_t kLayoutDouble = 2;

using Id16 = std::array<std::uint8_t, 16>;
using Nonce24 = std::array<std::uint8_t, 24>;

struct Header {
  std::uint32_t version = 1;
  std::uint32_t version2 = 1;
  std::uint32_t key_kind = 0;    // 1 passphrase, 0 raw key
  std::uint32_t iterations = 0;  // PBKDF2 count; 0 for a raw key
  std::uint32_t layout_code = kLayoutSingle;
  std::uint32_t unit_payload = 0;
  Id16 salt{};
  Id16 key_id{};
  Id16 file_id{};
  std::uint64_t generation = 1;
  Nonce24 wrap_nonce{};
  std::array<std::uint8_t, 32> wrapped_key{};
  std::array<std::uint8_t, 16> wrap_tag{};

  std::array<std::uint8_t, kSlotSize> encode() const;
  static std::optional<Header> decode(ByteSpan bytes);
  std::array<std::uint8_t, 80> associated_data() const;
  void wrap(aead::KeyView kek, aead::KeyView data_key, aead::XNonceView nonce);
  std::optional<SecretKey> unwrap_key(aead::KeyView kek) const;

  struct Chosen;
  // The valid slot with the greater generation among the first 8192 bytes of a file.
  static std::optional<Chosen> newest(ByteSpan first_bytes);

  friend bool operator==(const Header&, const Header&) = default;
};

struct Header::Chosen {
  Header header;
  int slot;
};

namespace header {
// True for all-zero bytes (or none), or when the bytes begin like the magic.
bool starts_like_a_header(ByteSpan bytes);
}  // namespace header

}  // namespace qv::crypt
